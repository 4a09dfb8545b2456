// The JSON form of a fit verdict: one object with its ten keys in declared order, the verdict as its
// text, absent values as null and `computedAt` in the API's "...Z" time form. Always the compact form
// (also inside a pretty writer). Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "fit/fit_verdict.h"
#include "json/writer.h"

namespace varno {

// Room for one verdict's text with a long explanation.
inline constexpr std::size_t kFitVerdictTextBytes = 768;

// Appends the verdict's JSON text to `out`.
void append_fit_verdict(std::string& out, const FitVerdict& v);
// The same text in two parts around its `computedAt` time: everything before the time's characters,
// then (after the time) kFitVerdictTextEnd. With `ram_at` given, a verdict with a breakdown is written
// without the number of its ramAvailBytes, whose place in `out` `ram_at` is set to (left alone for
// one without).
void append_fit_verdict_before_time(std::string& out, const FitVerdict& v, std::size_t* ram_at = nullptr);
inline constexpr std::string_view kFitVerdictTextEnd = "\"}";

// The same text as the next value of a writer.
void write_fit_breakdown(json::Writer& w, const FitBreakdown& b);
void write_fit_verdict(json::Writer& w, const FitVerdict& v);

// The same, for the JSON writer's dispatch (lists of verdicts, answers).
inline void write_json(json::Writer& w, const FitBreakdown& b) {
  write_fit_breakdown(w, b);
}
inline void write_json(json::Writer& w, const FitVerdict& v) {
  write_fit_verdict(w, v);
}

}  // namespace varno
