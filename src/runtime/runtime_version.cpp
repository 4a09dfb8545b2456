#include "runtime/runtime_version.h"

#include <cstdlib>
#include <limits>

#include "base/utf8.h"

namespace varno {

std::optional<std::string> runtime_version_override() {
  const char* v = std::getenv("VARNO_RUNTIME_VERSION");
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::uint64_t> parse_version_digits(std::string_view text) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  bool any = false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
    any = true;
  }
  if (!any) return std::nullopt;
  return n;
}

}  // namespace varno
