#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace varno::json {

namespace {

// Lays out the shortest digits of a finite value. `sci` is std::to_chars' scientific form, e.g.
// "-1.2345e+05": digits d1..dn and exponent e, so the value is 0.d1..dn x 10^k with k = e + 1.
void layout_shortest(std::string& out, std::string_view sci) {
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  char digits[32];
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  std::string_view d(digits, n);
  int k = exp10 + 1;
  if (k > 0 && k <= 21) {
    std::size_t whole = static_cast<std::size_t>(k);
    if (n <= whole) {
      out += d;
      out.append(whole - n, '0');
      out += ".0";
    } else {
      out += d.substr(0, whole);
      out += '.';
      out += d.substr(whole);
    }
  } else if (k <= 0 && k > -6) {
    out += "0.";
    out.append(static_cast<std::size_t>(-k), '0');
    out += d;
  } else {
    out += d.front();
    if (n > 1) {
      out += '.';
      out += d.substr(1);
    }
    out += 'e';
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, k - 1);
    out.append(buf, r.ptr);
  }
}

template <class F>
void append_float(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  layout_shortest(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// A scalar free value; false for an array or object, which the caller opens itself.
bool write_scalar(Writer& w, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      w.null();
      return true;
    case T::boolean:
      w.boolean(v.get<bool>());
      return true;
    case T::number_integer:
      w.integer(v.get<std::int64_t>());
      return true;
    case T::number_unsigned:
      w.uinteger(v.get<std::uint64_t>());
      return true;
    case T::number_float:
      w.f64(v.get<double>());
      return true;
    case T::string:
      w.string(v.get_ref<const std::string&>());
      return true;
    case T::binary:
      w.begin_array();
      for (std::uint8_t b : v.get_binary()) w.uinteger(b);
      w.end_array();
      return true;
    case T::array:
    case T::object:
      return false;
  }
  return true;
}

// Walks nested values with a list of open containers of its own, never recursing, so a value of any
// depth is written. nlohmann::json keeps the members of an object in a std::map<std::string, ...>,
// ordered by std::string's comparison, which compares bytes as unsigned: already ascending byte order.
void write_free(Writer& w, const nlohmann::json& root) {
  struct Open {
    const nlohmann::json* node;
    nlohmann::json::const_iterator next;
  };
  std::vector<Open> open;
  const nlohmann::json* v = &root;
  for (;;) {
    if (!write_scalar(w, *v)) {
      if (v->is_object()) {
        w.begin_object();
      } else {
        w.begin_array();
      }
      open.push_back({v, v->cbegin()});
    }
    // Close every container that ends here, up to the next value to write.
    for (;;) {
      if (open.empty()) return;
      Open& top = open.back();
      if (top.next != top.node->cend()) {
        if (top.node->is_object()) w.key(top.next.key());
        v = &*top.next;
        ++top.next;
        break;
      }
      if (top.node->is_object()) {
        w.end_object();
      } else {
        w.end_array();
      }
      open.pop_back();
    }
  }
}

}  // namespace

void append_f32(std::string& out, float v) {
  append_float(out, v);
}
void append_f64(std::string& out, double v) {
  append_float(out, v);
}

namespace {

// Whether any of the eight bytes of `w` needs an escape: below 0x20, a quote or a backslash. Each test
// is exact for "any byte" (the borrow of a match can only mark bytes above it).
bool any_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  return (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) &
         kHigh;
}

}  // namespace

void append_quoted_or_null(std::string& out, const std::optional<std::string_view>& v) {
  if (v) {
    append_quoted(out, *v);
  } else {
    out.append("null");
  }
}

void append_int(std::string& out, std::int64_t v) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

bool append_quoted_stored_time(std::string& out, std::string_view text, UtcClock clock) {
  out += '"';  // a time's characters never need an escape
  const bool read = append_json_time_of_stored(out, text, clock);
  out += '"';
  return read;
}

void append_quoted(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the current stretch that needs no escape
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Eight bytes at a time over text that needs no escape (most of it).
    while (i + 8 <= v.size()) {
      std::uint64_t w;
      std::memcpy(&w, v.data() + i, 8);
      if (any_needs_escape(w)) break;
      i += 8;
    }
    if (i == v.size()) break;
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(v.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(v.data() + run, v.size() - run);
  out += '"';
}

Writer::Writer(std::string& out) : out_(out) {}

Writer::Writer(std::string& out, std::string_view indent) : out_(out), indent_(indent), pretty_(true) {}

void Writer::newline_indent(std::size_t depth) {
  out_ += '\n';
  for (std::size_t i = 0; i < depth; ++i) out_ += indent_;
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (pretty_) newline_indent(has_items_.size());
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::close(char bracket) {
  bool any = has_items_.back();
  has_items_.pop_back();
  if (pretty_ && any) newline_indent(has_items_.size());
  out_ += bracket;
  return *this;
}

Writer& Writer::end_object() {
  return close('}');
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  return close(']');
}

Writer& Writer::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::integer(std::int64_t v) {
  before_value();
  append_int(out_, v);
  return *this;
}

Writer& Writer::uinteger(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::f32(float v) {
  before_value();
  append_f32(out_, v);
  return *this;
}

Writer& Writer::f64(double v) {
  before_value();
  append_f64(out_, v);
  return *this;
}

Writer& Writer::string(std::string_view v) {
  before_value();
  append_quoted(out_, v);
  return *this;
}

Writer& Writer::time(Timestamp t) {
  return string(format_json_time(t));
}

Writer& Writer::stored_time(std::string_view text) {
  before_value();
  append_quoted_stored_time(out_, text);
  return *this;
}

Writer& Writer::value(const nlohmann::json& v) {
  write_free(*this, v);
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

}  // namespace varno::json
