/*
 * Checks the calculator from expression text to printed result, using tables of input and expected
 * output. eval() joins evaluation and formatting and turns errors into text, so values and
 * failures are compared the same way. Separate tests cover operator rules, error messages, very
 * deep or long input, and the number format alone.
 */
#include "tools/calculator.h"

#include <gtest/gtest.h>

#include <string>

namespace varno {
namespace {

// The "error: " prefix keeps a failure from being mistaken for a formatted value.
std::string eval(std::string_view expr) {
  auto value = eval_expression(expr);
  if (auto* err = std::get_if<CalcError>(&value)) return "error: " + err->message;
  return format_calculator_result(std::get<double>(value));
}

TEST(Calculator, EvaluatesWithPrecedenceAndAssociativity) {
  // Powers group from the right: 2^3^2 is 2^9 = 512, not 8^2 = 64. A sign binds tighter than a
  // power, so -2^2 is (-2)^2 = 4. The remainder takes the sign of the left operand, giving -1 for
  // -7 % 3. The no-break and ideographic spaces must be skipped like ordinary ones.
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
  // 400 nines exceed the largest double, about 1.8e308, and the expected result is infinity rather
  // than an error.
  EXPECT_EQ(eval(std::string(400, '9')), "inf");
}

TEST(Calculator, ReportsTheFirstError) {
  // Positions count from 0: in "2 3" the stray 3 is at 2. Exponents are not part of a number, so
  // "1e5" stops at the e, position 1. Negative zero counts as zero for division, and a non-ASCII
  // character is reported whole, not as its first byte.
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

// Parentheses are the one recursion of the descent: deeper than 256 they fail as a calculator error.
// Chains of signs and powers are read in loops, at any length.
TEST(Calculator, DeepInputFailsOrEvaluatesWithoutExhaustingTheStack) {
  auto parens = [](std::size_t n) { return std::string(n, '(') + "1" + std::string(n, ')'); };
  auto repeat = [](std::string_view piece, std::size_t n, std::string_view end) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out + std::string(end);
  };
  const std::string too_deep = "error: parentheses nested more than 256 levels deep";
  // The pairs sit on either side of a limit or parity: 256 levels pass and 257 fail, while 100000
  // minus signs cancel out and 100001 leave -3. The unclosed run of 100000 parentheses must report
  // its depth, not the missing ')'. In the 2^ chain the values go 0.5, 1.414, 2.665, 6.343 from
  // the right.
  const std::pair<std::string, std::string> cases[] = {
      {parens(256), "1"},
      {parens(257), too_deep},
      {parens(100000), too_deep},
      {std::string(100000, '(') + "1", too_deep},
      {"-" + parens(256) + "+" + parens(257), too_deep},
      {repeat("-", 100000, "3"), "3"},
      {repeat("-", 100001, "3"), "-3"},
      {repeat("+-", 50000, "2"), "2"},
      {repeat("- ", 99999, "2^2"), "4"},  // the signs bind tighter than ^, as one does
      {repeat("1^", 100000, "2"), "1"},
      {repeat("2^", 3, "2^-1"), "6.342906794358192"},  // 2^(2^(2^(2^-1)))
      {repeat("-", 100000, ""), "error: unexpected end of expression"},
      {repeat("2^", 100000, ""), "error: unexpected end of expression"},
      {repeat("(-", 256, "1") + std::string(256, ')'), "1"},
  };
  // Inputs reach 200001 characters, so a failure message shows just the first 40.
  for (const auto& [expr, want] : cases) EXPECT_EQ(eval(expr), want) << expr.substr(0, 40);
}

TEST(Calculator, FormatsWithoutExponent) {
  // Negative zero loses its sign, and large or tiny values are written out in full digits. The
  // products of 1e300 and 1e10 overflow a double, which is how the table obtains both infinities.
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
