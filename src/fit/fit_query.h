// The query of the fit routes and of the model load: "ctx" (context size) and "kvTypeBytes" (bytes per
// KV-cache element), both optional, and the effective values every user applies. Plain values and pure
// functions: safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace varno {

// Context size of the installed-model route and of the model load when "ctx" is absent.
inline constexpr std::uint32_t kDefaultLocalContextLength = 4096;

struct FitQuery {
  std::optional<std::uint32_t> ctx;           // "ctx"
  std::optional<std::uint8_t> kv_type_bytes;  // "kvTypeBytes"

  // Absent: 2; 0 and 1: 1; 2 or more: 2.
  std::uint8_t effective_kv_type_bytes() const;
  // "ctx" when present (0 included), else `fallback`.
  std::uint32_t effective_context_length(std::uint32_t fallback) const { return ctx.value_or(fallback); }
};

// Reads a raw query string (the text after '?'); unknown keys are ignored. A value that is not a plain
// decimal number in range, or a repeated key, throws the HTTP layer's 400 `http::Rejection`.
FitQuery parse_fit_query(std::string_view query);

}  // namespace varno
