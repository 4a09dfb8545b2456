// The inference server's own figures of an answer, from its `timings` object: the one reader of them,
// for the benchmark and the agent alike. A plain value and a pure function.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

namespace varno {

// Tokens read and made, and the milliseconds each took. Figures of several answers add up.
struct AnswerTimings {
  std::uint64_t prompt_n = 0;
  double prompt_ms = 0;
  std::uint64_t predicted_n = 0;
  double predicted_ms = 0;

  AnswerTimings& operator+=(const AnswerTimings& other);
  bool operator==(const AnswerTimings&) const = default;
};

// The figures of a `timings` object: a count that is not a non-negative integer, and a time that is
// not a finite non-negative number, count 0 (all of them when `timings` is not an object).
AnswerTimings answer_timings(const nlohmann::json& timings);

}  // namespace varno
