// Small pure helpers on text: trimming (of a caller's ASCII character set, or of Unicode White_Space in
// UTF-8 text), ASCII case and bytes in hexadecimal. Case folding is ASCII only and never depends on the
// locale: bytes outside A-Z are left as they are. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace varno {

// The white space of the C locale's isspace: space, tab, LF, VT, FF, CR.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// Space and tab only (the white space inside an HTTP header line).
inline constexpr std::string_view kSpaceTab = " \t";

// `text` without leading and/or trailing characters of `chars`. The view points into `text`.
std::string_view trim(std::string_view text, std::string_view chars = kAsciiSpace);
std::string_view trim_start(std::string_view text, std::string_view chars = kAsciiSpace);
std::string_view trim_end(std::string_view text, std::string_view chars = kAsciiSpace);

// The Unicode White_Space property: tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// `text` without leading and/or trailing White_Space characters (in their UTF-8 forms; bytes that are not
// valid UTF-8 are not white space). The view points into `text`.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// Each byte of `bytes` as two lower-case hexadecimal digits.
std::string hex_lower(std::string_view bytes);

// A to Z as a to z; every other byte unchanged.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);

// Equal, or `text` starts with `prefix`, comparing A-Z and a-z as the same letters.
bool equals_ignore_case(std::string_view a, std::string_view b);
bool starts_with_ignore_case(std::string_view text, std::string_view prefix);

}  // namespace varno
