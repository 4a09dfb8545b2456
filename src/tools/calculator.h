// The calculator tool's evaluator: a recursive-descent parser over the expression's characters that
// computes as it parses (+ - * / % ^, parentheses, unary signs, plain decimal numbers). Only parentheses
// recurse, at most 256 deep; chains of signs and of ^ are read in loops. Pure functions, safe from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace varno {

// The value, or the first error's message ("division by zero", "expected ')'", ...).
struct CalcError {
  std::string message;
};
std::variant<double, CalcError> eval_expression(std::string_view expression);

// Whole numbers below 1e15 in magnitude as integers; others as the shortest round-trip decimal in
// positional notation; NaN as "NaN", infinities as "inf" / "-inf".
std::string format_calculator_result(double value);

}  // namespace varno
