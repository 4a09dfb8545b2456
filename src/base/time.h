// Time in the program: UTC instants with nanosecond precision, and their two RFC 3339 text forms.
// Stored form (database, preferences): "...+00:00". JSON form (API answers): "...Z".
// Both carry a fraction only when the nanoseconds are not zero: 3, 6 or 9 digits.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace varno {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp now_utc();

// A source of the current time: now_utc, or a test's own clock.
using UtcClock = Timestamp (*)();

std::string format_stored_time(Timestamp t);
std::string format_json_time(Timestamp t);
// The JSON form appended to `out` (no text of its own).
void append_json_time(std::string& out, Timestamp t);

// Any RFC 3339 date-time: "T", "t" or a space between date and time, any fraction length,
// "Z"/"z" or a numeric offset. Returns the instant in UTC, or nothing when the text is no such time.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// The reading rule of stored times: text that does not parse reads as the current time.
Timestamp parse_stored_time(std::string_view text);

// Appends the JSON form of a stored time text: exactly format_json_time(parse_stored_time(text)).
// Text in the stored form this program writes is converted as text (its offset becomes "Z"), with
// no parse and no formatting; any other text takes the long way. Returns false when the text is no
// time and the current time (of `clock`) was written in its place.
bool append_json_time_of_stored(std::string& out, std::string_view text, UtcClock clock = now_utc);

}  // namespace varno
