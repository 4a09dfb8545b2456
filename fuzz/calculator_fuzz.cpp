// Feeds arbitrary bytes to the calculator's evaluator and its result formatter. Every input must end
// in a value or an error text; a crash (deep parentheses, signs or powers included) is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "tools/calculator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varno;
  const auto result = eval_expression(std::string_view(reinterpret_cast<const char*>(data), size));
  if (const double* value = std::get_if<double>(&result)) {
    if (format_calculator_result(*value).empty()) __builtin_trap();
  } else if (std::get<CalcError>(result).message.empty()) {
    __builtin_trap();
  }
  return 0;
}
