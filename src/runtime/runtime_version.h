// The inference server's version as the program knows it, and how versions are compared: by their
// decimal digits alone. Pure functions apart from the one environment read; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varno {

// VARNO_RUNTIME_VERSION when it is set and valid UTF-8.
std::optional<std::string> runtime_version_override();

// The ASCII digits of `text`, in order, read as one decimal number: "b4567" 4567, "1.2.10" 1210,
// "v0.0.5" 5. Nothing when there is no digit or the number exceeds 64 bits.
std::optional<std::uint64_t> parse_version_digits(std::string_view text);

}  // namespace varno
