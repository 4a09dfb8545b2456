/*
 * Reads four figures out of a server's `timings` JSON, each field falling back to 0 without
 * affecting the others, and sums such records.
 */
#include "runtime/answer_timings.h"

#include <cmath>

namespace varno {
namespace {

// A value parsed from 12.0 or -1 is not held as an unsigned number, so it gives 0 rather than
// being converted.
std::uint64_t count_of(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

double ms_of(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  return std::isfinite(v) && v > 0 ? v : 0;
}

}  // namespace

// Tokens and times add separately, so a rate must be taken from the sums, not by adding rates.
AnswerTimings& AnswerTimings::operator+=(const AnswerTimings& other) {
  prompt_n += other.prompt_n;
  prompt_ms += other.prompt_ms;
  predicted_n += other.predicted_n;
  predicted_ms += other.predicted_ms;
  return *this;
}

AnswerTimings answer_timings(const nlohmann::json& timings) {
  AnswerTimings t;
  if (!timings.is_object()) return t;
  t.prompt_n = count_of(timings, "prompt_n");
  t.prompt_ms = ms_of(timings, "prompt_ms");
  t.predicted_n = count_of(timings, "predicted_n");
  t.predicted_ms = ms_of(timings, "predicted_ms");
  return t;
}

}  // namespace varno
