// The strict JSON reader: one pass over a buffer, straight into typed records described by a
// declarative field table, or into a free nlohmann::json value. Faults carry the path of the failing
// value and the line and column where reading stopped ("messages[1].content: missing field `role` at
// line 1 column 40").
// A Reader works on one buffer and is used by one thread; the buffer must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/time.h"

namespace varno::json {

// A reading fault. `syntax`: the text is not (complete, well-formed) JSON of the expected shape, or
// holds text after the value. `data`: well-formed JSON that does not fit the target type.
// what() is the detail: "[path: ]message at line L column C".
class ReadError : public std::runtime_error {
 public:
  enum class Kind { syntax, data };
  ReadError(Kind kind, std::string detail) : std::runtime_error(std::move(detail)), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Arrays and objects read into records or free values nest at most this many levels minus one; the
// container that would reach it is refused with "recursion limit exceeded". Skipped values are not
// counted: they are walked with their own bracket list, at any depth.
inline constexpr std::size_t kMaxDepth = 128;

// The cursor over one JSON text. Record readers and custom member readers use it; other code calls
// parse<T>() / parse_value().
class Reader {
 public:
  enum class Kind { null, boolean, number, string, array, object };

  explicit Reader(std::string_view text) : text_(text) {}

  // Skips white space and names the kind of the next value without consuming it. End of input is
  // "EOF while parsing a value"; a character that starts no value is "expected value".
  Kind peek_kind();

  // Scalars. Each consumes one whole value. A value of another JSON kind is refused as
  // "invalid type: <found>, expected <expected>" (a found array or object is not consumed).
  bool read_bool();
  std::string read_string(std::string_view expected = "a string");
  // An integer without fraction or exponent in [min, max]; `type_name` is "u8", "i64", ...
  std::int64_t read_signed(std::string_view type_name, std::int64_t min, std::int64_t max);
  std::uint64_t read_unsigned(std::string_view type_name, std::uint64_t max);
  // Any JSON number, converted.
  double read_double(std::string_view type_name);
  // Consumes a null and returns true when the next value is null; otherwise consumes nothing.
  bool read_null_if_present();

  // Containers read by records and lists. begin_* consume the bracket and count one level of nesting.
  // next_element / next_member return false after consuming the closing bracket. next_member reads
  // the key only; call expect_colon() before reading the member's value.
  void begin_array();
  bool next_element();
  void begin_object();
  bool next_member(std::string& key);
  void expect_colon();
  // After the last element a record takes in array form: the array must close here.
  void end_fixed_array();

  // Consumes one whole value of any kind and any depth, checking that it is valid JSON.
  void skip_value();
  // One whole value as a free JSON value. A key repeated in one object is a syntax fault.
  nlohmann::json read_free();
  // Only white space may follow; anything else is "trailing characters".
  void finish();

  // The path of the value being read, for fault texts.
  void push_key(std::string_view key);
  void push_index(std::size_t index);
  void pop_path() { path_.pop_back(); }

  // Faults at the current position (everything consumed so far).
  [[noreturn]] void fail_syntax(std::string_view message) const;
  [[noreturn]] void fail_data(std::string_view message) const;
  // Consumes a scalar value (an array or object is left in place) and refuses it as
  // "invalid type: <found>, expected <expected>".
  [[noreturn]] void fail_invalid_type(std::string_view expected);

 private:
  struct Number {
    bool integral = false;  // no fraction, no exponent, and within 64 bits
    bool negative = false;
    std::uint64_t magnitude = 0;
    double real = 0;
  };
  struct PathSegment {
    std::string key;  // used when index is npos
    std::size_t index = std::string::npos;
  };

  bool at_end() const { return pos_ >= text_.size(); }
  char peek_char() const { return text_[pos_]; }
  void skip_ws();
  // Consumes the character at the position, then refuses.
  [[noreturn]] void fail_syntax_here(std::string_view message);
  void open_container(bool counted);
  bool next_element_impl();
  bool next_member_impl(std::string& key);
  void read_string_body(std::string& out);
  void read_literal(std::string_view rest);
  Number read_number();
  static std::string describe(const Number& n);
  // "invalid type: ..." or "invalid value: ..." for a number that does not fit `type_name`.
  [[noreturn]] void refuse_number(std::string_view what, const Number& n, std::string_view type_name) const;
  std::string found_text(Kind kind);
  [[noreturn]] void fail(ReadError::Kind kind, std::string_view message) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  // One entry per open container: true until its first element or member has been seen.
  std::vector<bool> first_;
  std::size_t counted_depth_ = 0;
  std::vector<PathSegment> path_;
  std::string scratch_;
};

// ---- Typed reading -------------------------------------------------------------------------------

// How a member behaves when left out.
enum class Presence {
  required,   // the key must be present; in array form its position must be present
  nullable,   // a std::optional member: absent key -> empty; in array form its position must be present
  defaulted,  // absent key, or a position past the end of the array form -> the record's initial value
};

struct FieldSpec {
  std::string_view key;
  Presence presence;
  void (*read)(Reader&, void* record);
};

struct RecordSpec {
  std::string name;               // "ToggleReq"
  std::vector<FieldSpec> fields;  // declared order, also the array form's order
  std::size_t min_elements = 0;   // positions the array form must hold
  std::string expected;           // "struct ToggleReq"
  std::string expected_length;    // "struct ToggleReq with 1 element"
};

// Reads a record in object or array form into `record` (a default-constructed S that `spec` describes).
void read_record(Reader& r, const RecordSpec& spec, void* record);

template <class S>
struct Field {
  FieldSpec spec;
};

// One record type's field table, built once (a function-local static) and found through
//   const json::Record<S>& json_record(json::Type<S>);
// declared beside S, so that argument-dependent lookup finds it.
template <class S>
class Record {
 public:
  Record(std::string name, std::initializer_list<Field<S>> fields) {
    spec_.name = std::move(name);
    for (const Field<S>& f : fields) {
      spec_.fields.push_back(f.spec);
      if (f.spec.presence != Presence::defaulted) spec_.min_elements = spec_.fields.size();
    }
    spec_.expected = "struct " + spec_.name;
    spec_.expected_length = spec_.expected + " with " + std::to_string(spec_.fields.size()) +
                            (spec_.fields.size() == 1 ? " element" : " elements");
  }
  const RecordSpec& spec() const { return spec_; }

 private:
  RecordSpec spec_;
};

template <class T>
struct Type {};

template <class T>
concept HasRecord = requires {
  json_record(Type<T>{});
};

template <class T>
void read_into(Reader& r, T& out);

// A JSON string holding an RFC 3339 date-time, converted to UTC.
void read_timestamp(Reader& r, Timestamp& out);

namespace detail {
template <class M>
struct member_traits;
template <class S, class V>
struct member_traits<V S::*> {
  using owner = S;
  using value = V;
};
template <class F>
struct reader_traits;
template <class S>
struct reader_traits<void (*)(Reader&, S&)> {
  using owner = S;
};
template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_std_vector : std::false_type {};
template <class T, class A>
struct is_std_vector<std::vector<T, A>> : std::true_type {};

template <auto M>
void read_member(Reader& r, void* record) {
  using S = typename member_traits<decltype(M)>::owner;
  read_into(r, static_cast<S*>(record)->*M);
}
template <auto Fn>
void read_custom(Reader& r, void* record) {
  using S = typename reader_traits<decltype(Fn)>::owner;
  Fn(r, *static_cast<S*>(record));
}
}  // namespace detail

// Table rows. `required<&S::m>("key")`: the member's type decides how its value is read.
template <auto M>
Field<typename detail::member_traits<decltype(M)>::owner> required(std::string_view key) {
  return {{key, Presence::required, &detail::read_member<M>}};
}
// Requires: the member is a std::optional ("or null": null reads as empty).
template <auto M>
Field<typename detail::member_traits<decltype(M)>::owner> nullable(std::string_view key) {
  static_assert(detail::is_std_optional<typename detail::member_traits<decltype(M)>::value>::value,
                "a nullable member is a std::optional");
  return {{key, Presence::nullable, &detail::read_member<M>}};
}
template <auto M>
Field<typename detail::member_traits<decltype(M)>::owner> defaulted(std::string_view key) {
  return {{key, Presence::defaulted, &detail::read_member<M>}};
}
// A member read by a function `void fn(Reader&, S&)` (a setter), for values with their own rules.
template <auto Fn>
Field<typename detail::reader_traits<decltype(Fn)>::owner> custom(std::string_view key, Presence presence) {
  return {{key, presence, &detail::read_custom<Fn>}};
}

// Reads one value of type T: bool ("a boolean"), std::string ("a string"), the integer types at their
// width ("u8" ... "i64"), float ("f32"), double ("f64"), Timestamp (an RFC 3339 text), nlohmann::json
// (a free value), std::optional<T> (null -> empty), std::vector<T> ("a sequence") and records.
template <class T>
void read_into(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    out = r.read_bool();
  } else if constexpr (std::is_integral_v<T>) {
    static constexpr const char* kNames[] = {"", "8", "16", "", "32", "", "", "", "64"};
    static const std::string name = std::string(std::is_signed_v<T> ? "i" : "u") + kNames[sizeof(T)];
    if constexpr (std::is_signed_v<T>) {
      out = static_cast<T>(r.read_signed(name, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    } else {
      out = static_cast<T>(r.read_unsigned(name, std::numeric_limits<T>::max()));
    }
  } else if constexpr (std::is_same_v<T, float>) {
    out = static_cast<float>(r.read_double("f32"));
  } else if constexpr (std::is_same_v<T, double>) {
    out = r.read_double("f64");
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = r.read_string();
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    read_timestamp(r, out);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = r.read_free();
  } else if constexpr (detail::is_std_optional<T>::value) {
    if (r.read_null_if_present()) {
      out.reset();
    } else {
      read_into(r, out.emplace());
    }
  } else if constexpr (detail::is_std_vector<T>::value) {
    if (r.peek_kind() != Reader::Kind::array) r.fail_invalid_type("a sequence");
    r.begin_array();
    out.clear();
    for (std::size_t i = 0; r.next_element(); ++i) {
      r.push_index(i);
      read_into(r, out.emplace_back());
      r.pop_path();
    }
  } else {
    static_assert(HasRecord<T>, "no json_record(json::Type<T>) declared for this type");
    read_record(r, json_record(Type<T>{}).spec(), &out);
  }
}

// The whole text as one value of T; only white space may follow it. Throws ReadError.
template <class T>
T parse(std::string_view text) {
  Reader r(text);
  T value{};
  read_into(r, value);
  r.finish();
  return value;
}

// The whole text as one free JSON value. Throws ReadError.
nlohmann::json parse_value(std::string_view text);

// Whether the arrays and objects of `text` nest fewer than kMaxDepth levels. One pass over the brackets
// outside strings, without parsing, up to the first NUL byte outside a string (where nlohmann's parser
// ends its input): for valid JSON that is the depth of its value.
bool nests_within_limit(std::string_view text);

// nlohmann's own parse (its number and duplicate-key rules), for documents from outside the program
// that are not request bodies: a model's tool-call arguments, the model hub's answers, files on disk.
// Text that is not one JSON value, or that nests kMaxDepth levels or more, gives a discarded value.
// nlohmann parses and destroys values of any depth without recursing, but copies, compares and dumps
// them recursively; a value read here stays shallow enough for every one of those walks.
nlohmann::json parse_foreign(std::string_view text);

}  // namespace varno::json
