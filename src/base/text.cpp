/*
 * Trims text, writes bytes as hex and compares without regard to ASCII letter case. The trimming
 * functions return views into the caller's text, which must outlive them. Those that take a set of
 * characters compare single bytes, while the white-space ones remove one whole code point at a
 * time through strip_one. Case folding touches A to Z only, so other bytes must match exactly.
 */
#include "base/text.h"

#include "base/utf8.h"

namespace varno {
namespace {

// Removes one White_Space character at the front (else at the back); false when there is none there.
bool strip_one(std::string_view& text, bool front) {
  // Size 0 is refused so that each true result shortens the text, which is what ends the callers'
  // loops.
  const CodePoint c = front ? first_code_point(text) : last_code_point(text);
  if (c.size == 0 || !is_white_space(c.value)) return false;
  text = front ? text.substr(c.size) : text.substr(0, text.size() - c.size);
  return true;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start(std::string_view text, std::string_view chars) {
  const auto first = text.find_first_not_of(chars);
  // When every character is in the set, the result is an empty view at the end of the text.
  return first == std::string_view::npos ? text.substr(text.size()) : text.substr(first);
}

std::string_view trim_end(std::string_view text, std::string_view chars) {
  const auto last = text.find_last_not_of(chars);
  return last == std::string_view::npos ? text.substr(0, 0) : text.substr(0, last + 1);
}

std::string_view trim(std::string_view text, std::string_view chars) {
  return trim_end(trim_start(text, chars), chars);
}

std::string_view trim_white_space(std::string_view text) {
  while (strip_one(text, true)) {
  }
  return trim_white_space_end(text);
}

std::string_view trim_white_space_end(std::string_view text) {
  while (strip_one(text, false)) {
  }
  return text;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (const char c : bytes) {
    // char may be signed, and a negative value would index outside the table. Byte 0xAF gives 10
    // and 15, written "af".
    const auto b = static_cast<unsigned char>(c);
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  // The size test comes first because substr would quietly cut a short text; an empty prefix
  // matches any text.
  return text.size() >= prefix.size() && equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace varno
