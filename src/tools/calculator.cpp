/*
 * Evaluates arithmetic text to a double and prints a double as plain decimal text. One function
 * per precedence level advances a shared position: sums call products, products call powers,
 * powers call signed operands, and a parenthesis calls back up to sums. A syntax error or zero
 * divisor is thrown as a Failure, which unwinds the descent and becomes a CalcError at the entry
 * point. Overflow is no error: it travels on as infinity.
 */
#include "tools/calculator.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"

namespace varno {
namespace {

struct Failure {
  std::string message;
};

// Each open parenthesis costs a few stack frames of the descent: deeper input is refused instead.
constexpr size_t kMaxNesting = 256;

class Parser {
 public:
  explicit Parser(std::u32string chars) : s_(std::move(chars)) {}

  // Folds from the left while reading, so 10-4-3 is (10-4)-3 = 3. It stops at the first character
  // that is neither + nor -, leaving a ')' or stray text for the caller to judge.
  double parse_expression() {
    double value = parse_term();
    for (;;) {
      skip_ws();
      if (at('+')) {
        ++pos_;
        value += parse_term();
      } else if (at('-')) {
        ++pos_;
        value -= parse_term();
      } else {
        return value;
      }
    }
  }

  void skip_ws() {
    while (pos_ < s_.size() && is_white_space(s_[pos_])) ++pos_;
  }
  bool done() const { return pos_ >= s_.size(); }
  size_t pos() const { return pos_; }

 private:
  bool at(char32_t c) const { return pos_ < s_.size() && s_[pos_] == c; }

  double parse_term() {
    double value = parse_power();
    for (;;) {
      skip_ws();
      if (at('*')) {
        ++pos_;
        value *= parse_power();
      } else if (at('/')) {
        ++pos_;
        double rhs = parse_power();
        // Also true for -0.0.
        if (rhs == 0.0) throw Failure{"division by zero"};
        value /= rhs;
      } else if (at('%')) {
        ++pos_;
        double rhs = parse_power();
        if (rhs == 0.0) throw Failure{"modulo by zero"};
        // fmod takes the sign of the left operand: -7 % 3 is -1.
        value = std::fmod(value, rhs);
      } else {
        return value;
      }
    }
  }

  // The right-associative chain a ^ b ^ c, read in a loop and folded from the right: pow(a, pow(b, c)).
  double parse_power() {
    std::vector<double> operands{parse_unary()};
    for (;;) {
      skip_ws();
      if (!at('^')) break;
      ++pos_;
      operands.push_back(parse_unary());
    }
    double value = operands.back();
    // For 2^3^2 the operands are 2, 3, 2: value starts as the last 2, becomes pow(3, 2) = 9, then
    // pow(2, 9) = 512. A single operand skips the loop.
    for (size_t i = operands.size() - 1; i-- > 0;) value = std::pow(operands[i], value);
    return value;
  }

  // Signs are counted in a loop (negating twice gives back the same bits), so only parentheses nest.
  double parse_unary() {
    bool negate = false;
    for (;;) {
      skip_ws();
      if (done()) throw Failure{"unexpected end of expression"};
      if (at('+')) {
        ++pos_;
      } else if (at('-')) {
        ++pos_;
        negate = !negate;
      } else {
        break;
      }
    }
    const double value = parse_operand();
    // The sign belongs to the operand, before any ^ is applied: -2^2 is pow(-2, 2) = 4.
    return negate ? -value : value;
  }

  double parse_operand() {
    // In range because parse_unary, the one caller, has just ruled out the end of input.
    char32_t c = s_[pos_];
    if (c == '(') {
      if (depth_ == kMaxNesting) {
        throw Failure{fmt::format("parentheses nested more than {} levels deep", kMaxNesting)};
      }
      ++depth_;
      ++pos_;
      double value = parse_expression();
      skip_ws();
      if (!at(')')) throw Failure{"expected ')'"};
      ++pos_;
      --depth_;
      return value;
    }
    if ((c >= '0' && c <= '9') || c == '.') return parse_number();
    throw Failure{fmt::format("unexpected character '{}'", encode_utf8(std::u32string(1, c)))};
  }

  double parse_number() {
    // Takes the whole run of digits and dots, so 1.2.3 is reported as one bad number. There is no
    // exponent form: 1e5 reads as 1 and leaves e5 as trailing input.
    std::string run;
    while (pos_ < s_.size() && ((s_[pos_] >= '0' && s_[pos_] <= '9') || s_[pos_] == '.')) {
      run.push_back(static_cast<char>(s_[pos_]));
      ++pos_;
    }
    size_t dots = 0;
    bool digit = false;
    for (char ch : run) {
      if (ch == '.')
        ++dots;
      else
        digit = true;
    }
    if (dots > 1 || !digit) throw Failure{fmt::format("invalid number '{}'", run)};
    // strtod in the C locale handles "12.", ".5" and overflow to infinity.
    return std::strtod(run.c_str(), nullptr);
  }

  std::u32string s_;
  size_t pos_ = 0;
  size_t depth_ = 0;  // parentheses open at the position
};

}  // namespace

std::variant<double, CalcError> eval_expression(std::string_view expression) {
  Parser parser(decode_utf8_lossy(expression));
  try {
    double value = parser.parse_expression();
    parser.skip_ws();
    // The position counts decoded characters from zero, white space included: "2 3" fails at 2.
    if (!parser.done()) {
      return CalcError{fmt::format("unexpected trailing input at position {}", parser.pos())};
    }
    return value;
  } catch (const Failure& f) {
    return CalcError{f.message};
  }
}

std::string format_calculator_result(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Below 1e15 the cast to long long is exact; it also prints -0.0 as 0.
  if (std::fabs(value) < 1e15 && std::trunc(value) == value) {
    return fmt::format("{}", static_cast<long long>(value));
  }
  // Shortest round-trip digits, then laid out without an exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  size_t e = sci.find('e');
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char ch : sci.substr(0, e)) {
    if (ch != '.') digits.push_back(ch);
  }
  // value = 0.digits * 10^(exponent + 1)
  int point = exponent + 1;
  // 1234.5 is 1.2345e+03: digits 12345, point 4. 0.05 is 5e-02: point -1, so one zero goes between
  // "0." and the 5. 1e21 has one digit and point 22, so 21 zeros follow it.
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return negative ? "-" + out : out;
}

}  // namespace varno
