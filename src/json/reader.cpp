/*
 * Moves one cursor over a JSON text, checking the grammar as it goes, and hands values out as
 * scalars, as a free nlohmann value or through a record's field table. Reading a value starts with
 * a peek that skips white space and picks the token reader by first character. Containers then run
 * as open, next, value, next, sharing a stack of "no element yet" flags and a count of nesting
 * levels. Faults are thrown from one function that turns the cursor and the current path into
 * text, so pushes and pops of the path must pair up. At the end, a bracket scan guards nlohmann's
 * own parser.
 */
#include "json/reader.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "json/writer.h"

namespace varno::json {

namespace {

// The four characters JSON allows between tokens. std::isspace would also take vertical tab and
// form feed, and depends on the locale.
bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs a code point up to U+10FFFF that is no surrogate; the string reader has ruled the others
// out before calling. The lead byte carries the top bits and each later byte six more: U+20AC
// takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// ---- Positions and faults ------------------------------------------------------------------------

void Reader::fail(ReadError::Kind kind, std::string_view message) const {
  // Line and column are counted from the start of the text only once a fault occurs, so normal
  // reading keeps no line count. The column is the number of bytes consumed on the current line:
  // for `[1 2]` the `2` is consumed before refusing, which gives column 4.
  std::size_t line = 1;
  std::size_t line_start = 0;
  std::size_t end = pos_ < text_.size() ? pos_ : text_.size();
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::string detail;
  // Keys are joined with dots and indexes put in brackets; the first segment takes no dot. The
  // segments `messages`, 1, `content` read as `messages[1].content`.
  for (std::size_t i = 0; i < path_.size(); ++i) {
    const PathSegment& s = path_[i];
    if (s.index != std::string::npos) {
      detail += '[';
      detail += std::to_string(s.index);
      detail += ']';
    } else {
      if (i > 0) detail += '.';
      detail += s.key;
    }
  }
  if (!detail.empty()) detail += ": ";
  detail += message;
  detail += " at line ";
  detail += std::to_string(line);
  detail += " column ";
  detail += std::to_string(end - line_start);
  throw ReadError(kind, std::move(detail));
}

void Reader::fail_syntax(std::string_view message) const {
  fail(ReadError::Kind::syntax, message);
}
void Reader::fail_data(std::string_view message) const {
  fail(ReadError::Kind::data, message);
}

void Reader::fail_syntax_here(std::string_view message) {
  // Consuming the offending character makes the reported column point at it rather than at the one
  // before. At the end of the text there is nothing to consume.
  if (!at_end()) ++pos_;
  fail_syntax(message);
}

void Reader::push_key(std::string_view key) {
  PathSegment s;
  s.key = std::string(key);
  path_.push_back(std::move(s));
}

void Reader::push_index(std::size_t index) {
  PathSegment s;
  s.index = index;
  path_.push_back(std::move(s));
}

// ---- Tokens ----------------------------------------------------------------------------------------

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

Reader::Kind Reader::peek_kind() {
  skip_ws();
  if (at_end()) fail_syntax("EOF while parsing a value");
  switch (peek_char()) {
    case 'n':
      return Kind::null;
    case 't':
    case 'f':
      return Kind::boolean;
    case '"':
      return Kind::string;
    case '[':
      return Kind::array;
    case '{':
      return Kind::object;
    default:
      // The first character alone decides that this is a number; read_number checks the rest of
      // it.
      if (peek_char() == '-' || is_digit(peek_char())) return Kind::number;
      fail_syntax_here("expected value");
  }
}

// `rest` is the literal without its first letter, which the caller has matched. What follows the
// literal is not looked at: in `nullx` the `x` is left for the next step to refuse.
void Reader::read_literal(std::string_view rest) {
  ++pos_;  // the first letter, already seen
  for (char expected : rest) {
    if (at_end()) fail_syntax("EOF while parsing a value");
    if (peek_char() != expected) fail_syntax_here("expected ident");
    ++pos_;
  }
}

// Checks the JSON grammar by hand while building the integer magnitude, then settles for an
// integer or a double. The double is filled in both cases, so read_double can take it without
// asking which one it was.
Reader::Number Reader::read_number() {
  std::size_t start = pos_;
  Number n;
  if (peek_char() == '-') {
    n.negative = true;
    ++pos_;
  }
  if (at_end()) fail_syntax("EOF while parsing a value");
  bool integral = true;
  bool overflow = false;
  // A leading zero must stand alone in the integer part: `0` and `0.5` pass, `01` is refused at
  // the `1`.
  if (peek_char() == '0') {
    ++pos_;
    if (!at_end() && is_digit(peek_char())) fail_syntax_here("invalid number");
  } else if (is_digit(peek_char())) {
    while (!at_end() && is_digit(peek_char())) {
      std::uint64_t d = static_cast<std::uint64_t>(peek_char() - '0');
      // Tests before multiplying whether magnitude * 10 + d still fits. With magnitude
      // 1844674407370955161 a next digit 5 gives exactly UINT64_MAX and passes, while 6 sets the
      // flag. The magnitude may wrap after that, but it is no longer used, since the number is
      // then converted as a double.
      if (n.magnitude > (UINT64_MAX - d) / 10) overflow = true;
      n.magnitude = n.magnitude * 10 + d;
      ++pos_;
    }
  } else {
    fail_syntax_here("invalid number");
  }
  if (!at_end() && peek_char() == '.') {
    integral = false;
    ++pos_;
    if (at_end()) fail_syntax("EOF while parsing a value");
    if (!is_digit(peek_char())) fail_syntax_here("invalid number");
    while (!at_end() && is_digit(peek_char())) ++pos_;
  }
  if (!at_end() && (peek_char() == 'e' || peek_char() == 'E')) {
    integral = false;
    ++pos_;
    if (!at_end() && (peek_char() == '+' || peek_char() == '-')) ++pos_;
    if (at_end()) fail_syntax("EOF while parsing a value");
    if (!is_digit(peek_char())) fail_syntax_here("invalid number");
    while (!at_end() && is_digit(peek_char())) ++pos_;
  }
  // A negative integer may reach 2^63, the magnitude of INT64_MIN. Integers beyond these limits
  // are not refused here: they go on as doubles with `integral` false, and the integer readers
  // turn them down later.
  if (integral && !overflow && (!n.negative || n.magnitude <= (std::uint64_t{1} << 63))) {
    n.integral = true;
    n.real = n.negative ? -static_cast<double>(n.magnitude) : static_cast<double>(n.magnitude);
    return n;
  }
  // std::from_chars reads the whole token, sign included, and never looks at the locale.
  std::string_view token = text_.substr(start, pos_ - start);
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), n.real);
  if (ec == std::errc::result_out_of_range) {
    // Too small for a double reads as zero; too large is refused.
    std::size_t e = token.find_first_of("eE");
    // from_chars leaves its output unchanged when out of range, so the result is chosen here.
    // `1e-400` has a negative exponent and becomes zero with its sign kept; `1e400` is refused.
    bool tiny = e != std::string_view::npos && token.substr(e + 1).starts_with('-');
    std::string_view mant = token.substr(0, e);
    bool zero_mant = mant.find_first_of("123456789") == std::string_view::npos;
    if (!tiny && !zero_mant) fail_syntax("number out of range");
    n.real = n.negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != token.data() + token.size()) {
    fail_syntax("invalid number");
  }
  return n;
}

std::string Reader::describe(const Number& n) {
  std::string out;
  if (n.integral) {
    out = "integer `";
    // Negative zero is named `0`, without its sign.
    if (n.negative && n.magnitude != 0) out += '-';
    out += std::to_string(n.magnitude);
  } else {
    out = "floating point `";
    append_f64(out, n.real);
  }
  out += '`';
  return out;
}

// Appends the decoded text to `out` without clearing it, and returns with the closing quote
// consumed. Callers that reuse a buffer must empty it first.
void Reader::read_string_body(std::string& out) {
  // The opening quote is consumed.
  for (;;) {
    // Plain ASCII is gathered as a run and copied in one append; the loop stops at a quote, a
    // backslash, a control character or a byte of a longer UTF-8 sequence.
    std::size_t run = pos_;
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    out.append(text_.data() + run, pos_ - run);
    if (at_end()) fail_syntax("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(peek_char());
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c < 0x20) fail_syntax_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      // One UTF-8 sequence, checked in full: no overlong forms, no surrogates, nothing above U+10FFFF.
      std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
      // Length 0 means a continuation byte with no lead before it. C0 and C1 could only start
      // overlong forms, and leads above F4 would pass U+10FFFF.
      if (len == 0 || c < 0xC2 || c > 0xF4) fail_syntax_here("invalid unicode code point");
      std::size_t start = pos_++;
      for (std::size_t i = 1; i < len; ++i) {
        if (at_end()) fail_syntax("EOF while parsing a string");
        unsigned char cc = static_cast<unsigned char>(peek_char());
        // Only the second byte has narrower limits, set by the lead. After E0 or F0 a low one
        // would be overlong, after ED a high one would encode a surrogate, and after F4 a high one
        // would exceed U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (i == 1) {
          if (c == 0xE0) lo = 0xA0;
          if (c == 0xED) hi = 0x9F;
          if (c == 0xF0) lo = 0x90;
          if (c == 0xF4) hi = 0x8F;
        }
        if (cc < lo || cc > hi) fail_syntax_here("invalid unicode code point");
        ++pos_;
      }
      out.append(text_.data() + start, len);
      continue;
    }
    // A backslash escape.
    ++pos_;
    if (at_end()) fail_syntax("EOF while parsing a string");
    char e = peek_char();
    // The escape letter is consumed before the switch, so the plain fail_syntax in the default
    // case already reports its column.
    ++pos_;
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto hex4 = [this]() -> std::uint32_t {
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (at_end()) fail_syntax("EOF while parsing a string");
            int h = hex_value(peek_char());
            if (h < 0) fail_syntax_here("invalid escape");
            ++pos_;
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          return v;
        };
        std::uint32_t cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail_syntax("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A text that stops right after the high surrogate, or after the backslash following it,
          // counts as cut short rather than as holding a lone surrogate. Passing this test also
          // keeps the substr below within the text.
          if (at_end() || (peek_char() == '\\' && pos_ + 1 >= text_.size())) {
            fail_syntax("EOF while parsing a string");
          }
          if (text_.substr(pos_, 2) != "\\u") fail_syntax("lone leading surrogate in hex escape");
          pos_ += 2;
          std::uint32_t low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail_syntax("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        fail_syntax("invalid escape");
    }
  }
}

// Reading the scalar before naming it means a malformed one is reported as a syntax fault, not as
// a wrong type: where a string is expected, `tru` gives "EOF while parsing a value". It also puts
// the reported column at the end of the value.
std::string Reader::found_text(Kind kind) {
  // Consumes the scalar found; arrays and objects are named without being read.
  switch (kind) {
    case Kind::null:
      read_literal("ull");
      return "null";
    case Kind::boolean:
      if (peek_char() == 't') {
        read_literal("rue");
        return "boolean `true`";
      }
      read_literal("alse");
      return "boolean `false`";
    case Kind::number:
      return describe(read_number());
    case Kind::string: {
      ++pos_;
      scratch_.clear();
      read_string_body(scratch_);
      std::string out = "string ";
      append_quoted(out, scratch_);
      return out;
    }
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return {};
}

void Reader::fail_invalid_type(std::string_view expected) {
  std::string message = "invalid type: " + found_text(peek_kind());
  message += ", expected ";
  message += expected;
  fail_data(message);
}

// ---- Scalars ---------------------------------------------------------------------------------------

bool Reader::read_bool() {
  if (peek_kind() != Kind::boolean) fail_invalid_type("a boolean");
  if (peek_char() == 't') {
    read_literal("rue");
    return true;
  }
  read_literal("alse");
  return false;
}

std::string Reader::read_string(std::string_view expected) {
  if (peek_kind() != Kind::string) fail_invalid_type(expected);
  ++pos_;
  std::string out;
  read_string_body(out);
  return out;
}

// `what` is the opening of the message, "invalid type: " for a number that is not an integer or
// "invalid value: " for one out of range. Reading 300 as u8 gives "invalid value: integer `300`,
// expected u8".
void Reader::refuse_number(std::string_view what, const Number& n, std::string_view type_name) const {
  std::string message(what);
  message += describe(n);
  message += ", expected ";
  message += type_name;
  fail_data(message);
}

std::int64_t Reader::read_signed(std::string_view type_name, std::int64_t min, std::int64_t max) {
  if (peek_kind() != Kind::number) fail_invalid_type(type_name);
  Number n = read_number();
  auto refuse = [&](std::string_view what) { refuse_number(what, n, type_name); };
  if (!n.integral) refuse("invalid type: ");
  // 2^63 has no positive int64 counterpart to negate, so that magnitude is mapped straight to
  // INT64_MIN. Only `min` needs checking on this side: for i8, -129 is below -128 and is refused.
  if (n.negative) {
    // magnitude <= 2^63 here
    std::int64_t v =
        n.magnitude == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(n.magnitude);
    if (v < min) refuse("invalid value: ");
    return v;
  }
  if (n.magnitude > static_cast<std::uint64_t>(max)) refuse("invalid value: ");
  return static_cast<std::int64_t>(n.magnitude);
}

std::uint64_t Reader::read_unsigned(std::string_view type_name, std::uint64_t max) {
  if (peek_kind() != Kind::number) fail_invalid_type(type_name);
  Number n = read_number();
  auto refuse = [&](std::string_view what) { refuse_number(what, n, type_name); };
  if (!n.integral) refuse("invalid type: ");
  // `-0` is accepted as 0; any other negative number is out of range.
  if ((n.negative && n.magnitude != 0) || n.magnitude > max) refuse("invalid value: ");
  return n.magnitude;
}

double Reader::read_double(std::string_view type_name) {
  if (peek_kind() != Kind::number) fail_invalid_type(type_name);
  return read_number().real;
}

bool Reader::read_null_if_present() {
  if (peek_kind() != Kind::null) return false;
  read_literal("ull");
  return true;
}

// `out` is written only once the text has parsed, so a refused value leaves it as it was.
void read_timestamp(Reader& r, Timestamp& out) {
  static constexpr std::string_view kExpected = "an RFC 3339 formatted date and time string";
  std::string text = r.read_string(kExpected);
  std::optional<Timestamp> t = parse_rfc3339(text);
  if (!t) {
    std::string message = "invalid value: string ";
    append_quoted(message, text);
    message += ", expected ";
    message += kExpected;
    r.fail_data(message);
  }
  out = *t;
}

// ---- Containers ------------------------------------------------------------------------------------

void Reader::open_container(bool counted) {
  ++pos_;  // the bracket, already seen
  if (counted) {
    // The test comes before the count goes up, so with kMaxDepth at 128 the 127th nested container
    // opens and the 128th is refused.
    if (counted_depth_ + 1 >= kMaxDepth) fail_syntax("recursion limit exceeded");
    ++counted_depth_;
  }
  // Pushed for counted and uncounted containers alike, because the next_*_impl functions read the
  // top flag and pop it at the closing bracket.
  first_.push_back(true);
}

void Reader::begin_array() {
  if (peek_kind() != Kind::array) fail_invalid_type("a sequence");
  open_container(true);
}

void Reader::begin_object() {
  if (peek_kind() != Kind::object) fail_invalid_type("a map");
  open_container(true);
}

// Shared by counted and skipped arrays, so it leaves counted_depth_ alone; next_element lowers it.
// Using the wrong one of the pair for a container would upset the depth limit for the rest of the
// text.
bool Reader::next_element_impl() {
  skip_ws();
  if (at_end()) fail_syntax("EOF while parsing a list");
  char c = peek_char();
  if (c == ']') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  // The first element needs no comma before it. In `[,1]` this returns true with the comma unread,
  // and peek_kind then refuses it as "expected value".
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (c != ',') fail_syntax_here("expected `,` or `]`");
  ++pos_;
  skip_ws();
  if (!at_end() && peek_char() == ']') fail_syntax_here("trailing comma");
  return true;
}

// Works like next_element_impl, but also reads the key, replacing what `key` held. The cursor
// stops after the key's closing quote, with the colon still to come.
bool Reader::next_member_impl(std::string& key) {
  skip_ws();
  if (at_end()) fail_syntax("EOF while parsing an object");
  char c = peek_char();
  if (c == '}') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (first_.back()) {
    first_.back() = false;
  } else {
    if (c != ',') fail_syntax_here("expected `,` or `}`");
    ++pos_;
    skip_ws();
    if (at_end()) fail_syntax("EOF while parsing a value");
    c = peek_char();
    if (c == '}') fail_syntax_here("trailing comma");
  }
  if (c != '"') fail_syntax_here("key must be a string");
  ++pos_;
  key.clear();
  read_string_body(key);
  return true;
}

bool Reader::next_element() {
  bool more = next_element_impl();
  if (!more) --counted_depth_;
  return more;
}

bool Reader::next_member(std::string& key) {
  bool more = next_member_impl(key);
  if (!more) --counted_depth_;
  return more;
}

void Reader::expect_colon() {
  skip_ws();
  if (at_end()) fail_syntax("EOF while parsing an object");
  if (peek_char() != ':') fail_syntax_here("expected `:`");
  ++pos_;
}

// Does the closing work of next_element, popping the flag and lowering the depth, but accepts no
// further element. With two fields, `[1,2,3]` is refused as "trailing characters" at the `3`.
void Reader::end_fixed_array() {
  skip_ws();
  if (at_end()) fail_syntax("EOF while parsing a list");
  char c = peek_char();
  if (c == ']') {
    ++pos_;
    first_.pop_back();
    --counted_depth_;
    return;
  }
  if (c == ',') {
    ++pos_;
    skip_ws();
    if (!at_end() && peek_char() == ']') fail_syntax_here("trailing comma");
  }
  fail_syntax_here("trailing characters");
}

void Reader::skip_value() {
  // Walks nested values with a list of open brackets of its own, never recursing and at any depth.
  std::vector<bool> in_object;
  std::string key;
  for (;;) {
    // Each turn reads one scalar or opens one container. For `{"a":[1]}`: open the object, read
    // the key and colon, open the array, read 1, then the inner loop closes both and returns.
    Kind kind = peek_kind();
    switch (kind) {
      case Kind::null:
        read_literal("ull");
        break;
      case Kind::boolean:
        read_literal(peek_char() == 't' ? "rue" : "alse");
        break;
      case Kind::number:
        read_number();
        break;
      case Kind::string:
        ++pos_;
        scratch_.clear();
        read_string_body(scratch_);
        break;
      case Kind::array:
      case Kind::object:
        // Uncounted, so kMaxDepth does not apply; the matching closes must go through the _impl
        // functions, as below.
        open_container(false);
        in_object.push_back(kind == Kind::object);
        break;
    }
    // Close every container that ends here, up to the next value to read.
    for (;;) {
      if (in_object.empty()) return;
      if (in_object.back()) {
        // The key is checked as a string and then dropped; repeated keys are not looked for in
        // skipped objects.
        if (next_member_impl(key)) {
          expect_colon();
          break;
        }
      } else if (next_element_impl()) {
        break;
      }
      in_object.pop_back();
    }
  }
}

nlohmann::json Reader::read_free() {
  // Iterative as well; nesting is bounded by kMaxDepth through begin/next counting.
  struct Frame {
    // Points into the tree under `root`. It stays valid because a container only grows while it is
    // the innermost open one, so no array reallocates while something inside it is still being
    // filled.
    nlohmann::json* node;
    bool object;
  };
  nlohmann::json root;
  std::vector<Frame> open;
  nlohmann::json* slot = &root;
  std::string key;
  for (;;) {
    Kind kind = peek_kind();
    switch (kind) {
      case Kind::null:
        read_literal("ull");
        *slot = nullptr;
        break;
      case Kind::boolean:
        *slot = read_bool();
        break;
      case Kind::number: {
        Number n = read_number();
        // Integers keep their exact 64-bit value, signed when below zero and unsigned otherwise.
        // 18446744073709551615 is stored whole, while one more than that arrives as a double.
        if (!n.integral) {
          *slot = n.real;
        } else if (n.negative && n.magnitude != 0) {
          *slot =
              n.magnitude == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(n.magnitude);
        } else {
          *slot = n.magnitude;
        }
        break;
      }
      case Kind::string: {
        ++pos_;
        std::string s;
        read_string_body(s);
        *slot = std::move(s);
        break;
      }
      case Kind::array:
        open_container(true);
        *slot = nlohmann::json::array();
        open.push_back({slot, false});
        break;
      case Kind::object:
        open_container(true);
        *slot = nlohmann::json::object();
        open.push_back({slot, true});
        break;
    }
    for (;;) {
      if (open.empty()) return root;
      Frame& f = open.back();
      if (f.object) {
        if (next_member(key)) {
          // Must come before operator[], which would create the member and hide the repetition.
          if (f.node->contains(key)) fail_syntax("duplicate field `" + key + "`");
          expect_colon();
          slot = &(*f.node)[key];
          break;
        }
      } else if (next_element()) {
        // A null placeholder gives the element an address; the next turn of the outer loop
        // overwrites it.
        f.node->push_back(nullptr);
        slot = &f.node->back();
        break;
      }
      open.pop_back();
    }
  }
}

void Reader::finish() {
  skip_ws();
  if (!at_end()) fail_syntax_here("trailing characters");
}

// ---- Records ---------------------------------------------------------------------------------------

namespace {

// The result points into spec.fields, which lets read_record work out the field's index by
// subtraction.
const FieldSpec* find_field(const RecordSpec& spec, std::string_view key) {
  for (const FieldSpec& f : spec.fields) {
    if (f.key.size() == key.size() && std::memcmp(f.key.data(), key.data(), key.size()) == 0) return &f;
  }
  return nullptr;
}

}  // namespace

// `record` is untyped: the field readers cast it back to the type the table was built for, so
// `spec` and `record` must belong together.
void read_record(Reader& r, const RecordSpec& spec, void* record) {
  Reader::Kind kind = r.peek_kind();
  if (kind == Reader::Kind::object) {
    r.begin_object();
    std::vector<bool> seen(spec.fields.size(), false);
    std::string key;
    while (r.next_member(key)) {
      const FieldSpec* f = find_field(spec, key);
      if (f) {
        std::size_t i = static_cast<std::size_t>(f - spec.fields.data());
        // Checked before the key joins the path, so the fault names the enclosing record. Unknown
        // keys have no slot in `seen` and may repeat.
        if (seen[i]) r.fail_data("duplicate field `" + key + "`");
        seen[i] = true;
      }
      r.expect_colon();
      r.push_key(key);
      if (f) {
        f->read(r, record);
      } else {
        r.skip_value();
      }
      // Not reached when a reader throws, which does no harm to the message: its path was already
      // written out at the throw.
      r.pop_path();
    }
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      // Only required fields are reported. Absent nullable and defaulted ones keep what the record
      // was constructed with.
      if (!seen[i] && spec.fields[i].presence == Presence::required) {
        r.fail_data("missing field `" + std::string(spec.fields[i].key) + "`");
      }
    }
    return;
  }
  if (kind != Reader::Kind::array) r.fail_invalid_type(spec.expected);
  r.begin_array();
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    // A false return means the closing bracket is already consumed, so this path leaves without
    // end_fixed_array. With min_elements 2, `[1]` stops at i == 1 and is refused as "invalid
    // length 1".
    if (!r.next_element()) {
      if (i < spec.min_elements) {
        r.fail_data("invalid length " + std::to_string(i) + ", expected " + spec.expected_length);
      }
      return;  // the rest keep their defaults
    }
    r.push_index(i);
    spec.fields[i].read(r, record);
    r.pop_path();
  }
  r.end_fixed_array();
}

nlohmann::json parse_value(std::string_view text) {
  Reader r(text);
  nlohmann::json v = r.read_free();
  r.finish();
  return v;
}

// Counts brackets without matching their kinds, so `[}` passes here; judging the syntax is left to
// the parser that runs afterwards.
bool nests_within_limit(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '\0') {
      return true;  // nlohmann's parser ends its input at a NUL byte: what follows is never read
    } else if (c == '[' || c == '{') {
      // The 128th open bracket gives false, the same limit that open_container sets for counted
      // containers.
      if (++depth >= kMaxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

nlohmann::json parse_foreign(std::string_view text) {
  // Too deep and malformed both end as a discarded value, so one is_discarded() test covers the
  // two.
  if (!nests_within_limit(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace varno::json
