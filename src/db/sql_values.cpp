/*
 * Binds C++ values to statement parameters and reads result columns back with a strict check of
 * their type. SQLite would convert a mismatched value silently; here the readers compare the
 * storage class first and throw an Error that names the column and both types. The helpers come in
 * two sets, one for SQLiteCpp statements and one for raw sqlite3_stmt handles. Parameters count
 * from 1 and columns from 0. Text views point into the statement's current row, so they must be
 * used or copied before the next step or reset.
 */
#include "db/sql_values.h"

#include <SQLiteCpp/Column.h>
#include <sqlite3.h>

#include <limits>
#include <string_view>

#include "base/error.h"

namespace varno {
namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      // SQLITE_NULL lands here, so a NULL in a required column is reported as "found NULL".
      return "NULL";
  }
}

[[noreturn]] void throw_wrong_type(int index, int expected, int found) {
  throw Error("invalid type of column " + std::to_string(index) + ": expected " +
              std::string(type_name(expected)) + ", found " + std::string(type_name(found)));
}

// The column at `index` after checking that its storage class is `expected`.
SQLite::Column typed(SQLite::Statement& st, int index, int expected) {
  SQLite::Column column = st.getColumn(index);
  // The type is asked before any value is read, because SQLite leaves it undefined once a read has
  // converted the column.
  int type = column.getType();
  if (type != expected) throw_wrong_type(index, expected, type);
  return column;
}

void check_type(sqlite3_stmt* st, int index, int expected) {
  const int type = sqlite3_column_type(st, index);
  if (type != expected) throw_wrong_type(index, expected, type);
}

bool is_null(SQLite::Statement& st, int index) {
  return st.getColumn(index).isNull();
}

}  // namespace

void bind_text(SQLite::Statement& st, int index, const std::string& value) {
  st.bind(index, value);
}

void bind_text(SQLite::Statement& st, int index, const std::optional<std::string>& value) {
  if (value) {
    st.bind(index, *value);
  } else {
    // Binding the index alone stores NULL, so an absent text stays distinct from an empty one.
    st.bind(index);
  }
}

void bind_i64(SQLite::Statement& st, int index, std::int64_t value) {
  st.bind(index, value);
}

// SQLite integers are signed, so values from 2^63 up are stored as negatives: 2^64 - 1 becomes -1,
// and column_u64 turns it back. Comparisons and sums in SQL see the negative number.
void bind_u64(SQLite::Statement& st, int index, std::uint64_t value) {
  st.bind(index, static_cast<std::int64_t>(value));  // same bits, no range check
}

void bind_u64(SQLite::Statement& st, int index, std::optional<std::uint64_t> value) {
  if (value) {
    bind_u64(st, index, *value);
  } else {
    st.bind(index);
  }
}

void bind_f32(SQLite::Statement& st, int index, float value) {
  // Each float fits a double exactly, so column_f32 gives the same number back.
  st.bind(index, static_cast<double>(value));
}

void bind_bool(SQLite::Statement& st, int index, bool value) {
  st.bind(index, static_cast<std::int64_t>(value ? 1 : 0));
}

void bind_time(SQLite::Statement& st, int index, Timestamp value) {
  st.bind(index, format_stored_time(value));
}

std::string column_text(SQLite::Statement& st, int index) {
  return typed(st, index, SQLITE_TEXT).getString();
}

std::string_view column_text_view(SQLite::Statement& st, int index) {
  SQLite::Column column = typed(st, index, SQLITE_TEXT);
  // The text is fetched before its length, the order SQLite asks for, and the length is taken in
  // bytes, so a zero byte inside the text does not cut it short.
  const char* text = column.getText();
  return {text, static_cast<std::size_t>(column.getBytes())};
}

std::optional<std::string_view> column_optional_text_view(SQLite::Statement& st, int index) {
  if (is_null(st, index)) return std::nullopt;
  return column_text_view(st, index);
}

void bind_text(sqlite3_stmt* st, int index, std::string_view value) {
  // SQLITE_STATIC means SQLite keeps the pointer and makes no copy: the text behind `value` must
  // stay alive and unchanged until the statement is done with it or the parameter is bound again.
  const int rc = sqlite3_bind_text(st, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  if (rc != SQLITE_OK) throw SQLite::Exception(sqlite3_db_handle(st), rc);
}

// True means a row is ready to read, false that the statement has finished. Any other result, such
// as a busy database, throws, so a loop over rows cannot take a failure for the end.
bool step_row(sqlite3_stmt* st) {
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw SQLite::Exception(sqlite3_db_handle(st), rc);
}

std::string_view column_text_view(sqlite3_stmt* st, int index) {
  check_type(st, index, SQLITE_TEXT);
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, index));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(st, index))};
}

std::optional<std::string_view> column_optional_text_view(sqlite3_stmt* st, int index) {
  if (sqlite3_column_type(st, index) == SQLITE_NULL) return std::nullopt;
  return column_text_view(st, index);
}

std::int64_t column_i64(sqlite3_stmt* st, int index) {
  check_type(st, index, SQLITE_INTEGER);
  return sqlite3_column_int64(st, index);
}

std::optional<std::string> column_optional_text(SQLite::Statement& st, int index) {
  if (is_null(st, index)) return std::nullopt;
  return column_text(st, index);
}

std::int64_t column_i64(SQLite::Statement& st, int index) {
  return typed(st, index, SQLITE_INTEGER).getInt64();
}

std::uint64_t column_u64(SQLite::Statement& st, int index) {
  return static_cast<std::uint64_t>(column_i64(st, index));
}

std::optional<std::uint64_t> column_optional_u64(SQLite::Statement& st, int index) {
  if (is_null(st, index)) return std::nullopt;
  return column_u64(st, index);
}

std::optional<std::int32_t> column_optional_i32(SQLite::Statement& st, int index) {
  if (is_null(st, index)) return std::nullopt;
  std::int64_t value = column_i64(st, index);
  // Checked while still 64 bits wide: 2147483648 throws here instead of wrapping to a negative
  // number in the cast.
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    throw Error("integer " + std::to_string(value) + " of column " + std::to_string(index) +
                " is out of range for a 32-bit integer");
  }
  return static_cast<std::int32_t>(value);
}

float column_f32(SQLite::Statement& st, int index) {
  SQLite::Column column = st.getColumn(index);
  // SQL can yield a whole number as INTEGER, so that type is accepted too; text, blobs and NULL
  // still throw through typed.
  if (column.getType() == SQLITE_INTEGER) return static_cast<float>(static_cast<double>(column.getInt64()));
  return static_cast<float>(typed(st, index, SQLITE_FLOAT).getDouble());
}

bool column_boolean(SQLite::Statement& st, int index) {
  return column_i64(st, index) != 0;
}

// Only text that does not parse falls back to the clock; NULL or another type throws. `read` is
// set to false on that fallback and otherwise left alone, so one flag can serve a whole listing:
// set it to true first, and a single bad row leaves it false.
Timestamp column_time(SQLite::Statement& st, int index, bool* read, UtcClock clock) {
  if (const std::optional<Timestamp> t = parse_rfc3339(column_text_view(st, index))) return *t;
  if (read != nullptr) *read = false;
  return clock();
}

}  // namespace varno
