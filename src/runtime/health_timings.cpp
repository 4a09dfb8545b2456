/*
 * Reads the health watch's timings from one comma-separated text, all or nothing: a single bad
 * piece discards the whole text, and the environment lookup then uses the defaults.
 */
#include "runtime/health_timings.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace varno {

std::optional<HealthTimings> parse_health_timings(std::string_view text) {
  std::vector<std::uint32_t> n;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // from_chars stops at the first non-digit without an error, so the end check is what rejects
    // "20ms". A trailing comma fails as an empty piece.
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    n.push_back(v);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Zero attempts would fail a run without checking it once.
  if (n.size() != 6 || n[1] == 0 || n[4] == 0) return std::nullopt;
  using std::chrono::milliseconds;
  return HealthTimings{milliseconds(n[0]), n[1], milliseconds(n[2]),
                       milliseconds(n[3]), n[4], milliseconds(n[5])};
}

HealthTimings health_timings_from_environment() {
  if (const char* v = std::getenv(kHealthTimingsVariable)) {
    if (auto t = parse_health_timings(v)) return *t;
  }
  return HealthTimings{};
}

}  // namespace varno
