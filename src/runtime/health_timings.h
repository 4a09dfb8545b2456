// The timings of the health watch, kept together so that tests can shrink them. A plain value.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace varno {

struct HealthTimings {
  std::chrono::milliseconds first_wait{2000};    // after the spawn, before the first check
  unsigned startup_attempts = 20;                // checks before a server that never came up fails
  std::chrono::milliseconds retry_pause{1000};   // after every failed start-up check, the last included
  std::chrono::milliseconds check_period{3000};  // once up: the wait before each check
  unsigned misses_to_fail = 2;                   // consecutive failed checks that end a run
  std::chrono::milliseconds check_limit{2000};   // one check's whole time limit (a timeout is a failure)
};

// The variable tests set to shrink the timings of a whole program under test.
inline constexpr const char* kHealthTimingsVariable = "VARNO_TEST_HEALTH_TIMINGS";

// Parses "first_wait_ms,attempts,retry_ms,period_ms,misses,check_limit_ms" (all six, decimal).
// Nothing for any other text.
std::optional<HealthTimings> parse_health_timings(std::string_view text);

// The default timings, or those of VARNO_TEST_HEALTH_TIMINGS when it is set and parses.
HealthTimings health_timings_from_environment();

}  // namespace varno
