/*
 * Settles which server version to report, the environment first and the build's release second,
 * and reduces version text to a number that callers can compare.
 */
#include "runtime/runtime_version.h"

#include <cstdlib>
#include <limits>

#include "base/utf8.h"
#include "platform/contained_path.h"

namespace varno {

std::optional<std::string> runtime_version_override() {
  const char* v = std::getenv("VARNO_RUNTIME_VERSION");
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> bundled_runtime_release() {
#ifdef VARNO_BUNDLED_RUNTIME_RELEASE
  return std::string(VARNO_BUNDLED_RUNTIME_RELEASE);
#else
  return std::nullopt;
#endif
}

std::optional<std::string> runtime_version(const ServerLocation& where) {
  // Tests the raw variable, not the override's result, so a set but invalid value ends here
  // instead of falling back to the bundled release.
  if (std::getenv("VARNO_RUNTIME_VERSION") != nullptr) return runtime_version_override();
  const auto release = bundled_runtime_release();
  if (!release || !where.exe_dir) return std::nullopt;
  // Found in the program's own folder, it is the server the build put there.
  if (!platform::is_within(*where.exe_dir, locate_llama_server(where).lexically_normal()))
    return std::nullopt;
  return release;
}

std::optional<std::string> runtime_version() {
  return runtime_version(current_server_location());
}

std::optional<std::uint64_t> parse_version_digits(std::string_view text) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  bool any = false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n * 10 + d cannot wrap. With n at 1844674407370955161, a digit
    // 5 still fits, giving exactly kMax, while a 6 is rejected.
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
    // Tells "0", a valid zero, from text without digits.
    any = true;
  }
  if (!any) return std::nullopt;
  return n;
}

}  // namespace varno
