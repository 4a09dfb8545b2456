#include "tools/calculator.h"

#include <gtest/gtest.h>

#include <string>

namespace varno {
namespace {

std::string eval(std::string_view expr) {
  auto value = eval_expression(expr);
  if (auto* err = std::get_if<CalcError>(&value)) return "error: " + err->message;
  return format_calculator_result(std::get<double>(value));
}

TEST(Calculator, EvaluatesWithPrecedenceAndAssociativity) {
  const std::pair<const char*, const char*> cases[] = {
      {"(2+3)*4/2", "10"},
      {"0.1+0.2", "0.30000000000000004"},
      {"7/2", "3.5"},
      {"2^3^2", "512"},
      {"-2^2", "4"},
      {"-(2^2)", "-4"},
      {"2^-1", "0.5"},
      {"--3", "3"},
      {"+-+3", "-3"},
      {"7 % 3", "1"},
      {"-7 % 3", "-1"},
      {"7.5 % 2", "1.5"},
      {"0/0.5", "0"},
      {"10 - 2 - 3", "5"},
      {"\u00a012.\u3000+ .5 ", "12.5"},
      {"(-1)^0.5", "NaN"},
      {"0^-1", "inf"},
  };
  for (const auto& [expr, want] : cases) EXPECT_EQ(eval(expr), want) << expr;
  EXPECT_EQ(eval(std::string(400, '9')), "inf");
}

TEST(Calculator, ReportsTheFirstError) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "unexpected end of expression"},
      {"   ", "unexpected end of expression"},
      {"1 +", "unexpected end of expression"},
      {"(", "unexpected end of expression"},
      {"(1", "expected ')'"},
      {"()", "unexpected character ')'"},
      {"2 3", "unexpected trailing input at position 2"},
      {"1e5", "unexpected trailing input at position 1"},
      {"(1+2))", "unexpected trailing input at position 5"},
      {"\u00e9+1", "unexpected character '\u00e9'"},
      {"1+\u00e9", "unexpected character '\u00e9'"},
      {"5 / 0", "division by zero"},
      {"5 / -0", "division by zero"},
      {"5 % 0", "modulo by zero"},
      {".", "invalid number '.'"},
      {"1.2.3", "invalid number '1.2.3'"},
  };
  for (const auto& [expr, want] : cases) EXPECT_EQ(eval(expr), std::string("error: ") + want) << expr;
}

TEST(Calculator, FormatsWithoutExponent) {
  const std::pair<double, const char*> cases[] = {
      {999999999999999.0, "999999999999999"},
      {1e15, "1000000000000000"},
      {1.5e-7, "0.00000015"},
      {2.5, "2.5"},
      {-0.5, "-0.5"},
      {3.0, "3"},
      {-0.0, "0"},
      {-1e20, "-100000000000000000000"},
      {1e300 * 1e10, "inf"},
      {-1e300 * 1e10, "-inf"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(format_calculator_result(value), want) << value;
}

}  // namespace
}  // namespace varno
