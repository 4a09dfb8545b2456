// The stored forms of values, both ways: binding numbered parameters and reading columns by index.
// Times are the stored RFC 3339 text, booleans 0/1, u64 the same-bit i64, f32 widened to f64.
// Readers check the column's storage class and throw `Error` naming the column index and the mismatch.
// Free functions over a statement the caller owns (under the database lock).
#pragma once

#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace varno {

void bind_text(SQLite::Statement& st, int index, const std::string& value);
void bind_text(SQLite::Statement& st, int index, const std::optional<std::string>& value);
void bind_i64(SQLite::Statement& st, int index, std::int64_t value);
void bind_u64(SQLite::Statement& st, int index, std::uint64_t value);
void bind_u64(SQLite::Statement& st, int index, std::optional<std::uint64_t> value);
void bind_f32(SQLite::Statement& st, int index, float value);
void bind_bool(SQLite::Statement& st, int index, bool value);
void bind_time(SQLite::Statement& st, int index, Timestamp value);

std::string column_text(SQLite::Statement& st, int index);
std::optional<std::string> column_optional_text(SQLite::Statement& st, int index);
std::int64_t column_i64(SQLite::Statement& st, int index);
std::uint64_t column_u64(SQLite::Statement& st, int index);
std::optional<std::uint64_t> column_optional_u64(SQLite::Statement& st, int index);
std::optional<std::int32_t> column_optional_i32(SQLite::Statement& st, int index);  // range-checked
float column_f32(SQLite::Statement& st, int index);     // REAL, or INTEGER taken as its double; then narrowed
bool column_boolean(SQLite::Statement& st, int index);  // INTEGER; anything but 0 is true
// TEXT; text that is no time reads as now (of `clock`), and sets `read` (when given) false.
Timestamp column_time(SQLite::Statement& st, int index, bool* read = nullptr, UtcClock clock = now_utc);
// Views of a TEXT column, valid until the statement steps again; the same checks as column_text.
std::string_view column_text_view(SQLite::Statement& st, int index);
std::optional<std::string_view> column_optional_text_view(SQLite::Statement& st, int index);

// The same over a statement stepped through the engine's own calls. The bound text is not copied: it
// must outlast the statement's steps. A failure throws `SQLite::Exception` with the engine's text.
void bind_text(sqlite3_stmt* st, int index, std::string_view value);
// One step: true at a row, false once done; a failure throws `SQLite::Exception` with the engine's text.
bool step_row(sqlite3_stmt* st);
// The same readers (and checks) over a statement stepped through the engine's own calls.
std::string_view column_text_view(sqlite3_stmt* st, int index);
std::optional<std::string_view> column_optional_text_view(sqlite3_stmt* st, int index);
std::int64_t column_i64(sqlite3_stmt* st, int index);

}  // namespace varno
