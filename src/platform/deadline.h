// Time limits of the platform's waits (inside the platform module only): a deadline that a limit like
// milliseconds::max() cannot overflow, and the wait of one poll towards it.
#pragma once

#include <algorithm>
#include <chrono>

namespace varno::platform {

// `now + limit`, kept clear of overflow for limits like milliseconds::max().
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365 * 10);
  return std::chrono::steady_clock::now() + std::clamp(limit, std::chrono::milliseconds(0), kLongest);
}

// The longest single poll of a wait; a longer wait polls again (a poll's timeout is an int).
inline constexpr std::chrono::milliseconds kLongestPoll{60 * 1000};

// The timeout of one poll with `left` to go: at most kLongestPoll, never below 0.
inline int poll_timeout(std::chrono::milliseconds left) {
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), kLongestPoll).count());
}

}  // namespace varno::platform
