// The JSON writer of every answer and document the program produces: it appends JSON text to a
// string it does not own, in the program's exact forms (escapes, shortest floats, "...Z" times,
// free objects with sorted keys). Commas are placed automatically.
// A Writer is a plain value used by one thread; any number of writers may run at once.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/time.h"

namespace varno::json {

class Writer {
 public:
  // Compact form: no white space between tokens.
  explicit Writer(std::string& out);
  // Pretty form: every member and element on its own line, indented by `indent` per depth,
  // "key": value with one space; empty containers stay "[]" / "{}"; no line end after the last token.
  Writer(std::string& out, std::string_view indent);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // Requires: inside an object, and the previous member's value has been written.
  Writer& key(std::string_view k);

  Writer& null();
  Writer& boolean(bool v);
  Writer& integer(std::int64_t v);
  Writer& uinteger(std::uint64_t v);
  Writer& f32(float v);   // shortest text that reads back as the same float; non-finite -> null
  Writer& f64(double v);  // shortest text that reads back as the same double; non-finite -> null
  Writer& string(std::string_view v);
  Writer& time(Timestamp t);  // "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z"
  // The time of a stored time text, as time(parse_stored_time(text)) writes it (see base/time.h).
  Writer& stored_time(std::string_view text);
  // A free value: written unchanged except that the members of every object, at every depth, come in
  // ascending byte order of their keys.
  Writer& value(const nlohmann::json& v);
  // Pre-formed JSON text written as the next value, unchanged. Requires: `json_text` is one valid value.
  Writer& raw(std::string_view json_text);

  // Dispatch by type: bool, any integral type at its full width, float -> f32, double -> f64, strings,
  // Timestamp, nlohmann::json, std::optional<T> (absent -> null), std::vector<T> (array), and any record
  // type T with `void write_json(varno::json::Writer&, const T&)` found by argument-dependent lookup.
  template <class T>
  Writer& value(const T& v);

  template <class T>
  Writer& member(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

 private:
  void before_value();
  Writer& close(char bracket);
  void newline_indent(std::size_t depth);

  std::string& out_;
  std::string_view indent_;
  bool pretty_ = false;
  bool after_key_ = false;
  // One entry per open container: whether it holds a member or element yet.
  std::vector<bool> has_items_;
};

// Appends `v` to `out` with the float layout of the writer (no quoting, "null" when not finite).
void append_f32(std::string& out, float v);
void append_f64(std::string& out, double v);
// Appends `v` as a quoted JSON string with the writer's escapes.
void append_quoted(std::string& out, std::string_view v);
// The same, or `null` when there is no text.
void append_quoted_or_null(std::string& out, const std::optional<std::string_view>& v);
// Appends `v` in decimal, as the writer writes integers.
void append_int(std::string& out, std::int64_t v);
// Appends the time of a stored time text quoted, as Writer::stored_time writes it; false when the text
// is no time and the current time was written in its place (see append_json_time_of_stored).
bool append_quoted_stored_time(std::string& out, std::string_view text, UtcClock clock = now_utc);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

template <class T>
Writer& Writer::value(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return boolean(v);
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (std::is_signed_v<U>) {
      return integer(static_cast<std::int64_t>(v));
    } else {
      return uinteger(static_cast<std::uint64_t>(v));
    }
  } else if constexpr (std::is_same_v<U, float>) {
    return f32(v);
  } else if constexpr (std::is_same_v<U, double>) {
    return f64(v);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return string(std::string_view(v));
  } else if constexpr (std::is_same_v<U, Timestamp>) {
    return time(v);
  } else if constexpr (detail::is_optional<U>::value) {
    if (!v) return null();
    return value(*v);
  } else if constexpr (detail::is_vector<U>::value) {
    begin_array();
    for (const auto& e : v) {
      if constexpr (std::is_same_v<typename U::value_type, bool>) {
        boolean(static_cast<bool>(e));
      } else {
        value(e);
      }
    }
    return end_array();
  } else {
    write_json(*this, v);
    return *this;
  }
}

// The whole compact text of one value.
template <class T>
std::string to_json(const T& v) {
  std::string out;
  out.reserve(128);
  Writer(out).value(v);
  return out;
}

}  // namespace varno::json
