// Unsigned 64-bit arithmetic that stops at 0 and at the largest value instead of wrapping.
// Pure functions, for the fit's byte figures and the code that places its layers.
#pragma once

#include <cstdint>
#include <limits>

namespace varno::fit_detail {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) {
  return b > a ? 0 : a - b;
}

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}

constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kU64Max / b ? kU64Max : a * b;
}

}  // namespace varno::fit_detail
