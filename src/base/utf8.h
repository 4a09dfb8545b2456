// UTF-8 checks shared by every reader of outside text (request paths, file names, child output, GGUF),
// the cut of a text to its first characters, and UTF-8 to code points and back.
#pragma once

#include <string>
#include <string_view>

namespace varno {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD (the maximal-subpart rule).
std::string to_valid_utf8(std::string_view s);

// The first `max_chars` characters of valid UTF-8 `s`; sets `cut` when something was left off.
std::string first_chars(std::string_view s, size_t max_chars, bool& cut);

// One code point and the length of its well-formed sequence; `size` 0 means there is none.
struct CodePoint {
  char32_t value = 0;
  size_t size = 0;
};
// The sequence `s` starts with, and the one it ends with (neither when `s` is empty or ill-formed there).
CodePoint first_code_point(std::string_view s);
CodePoint last_code_point(std::string_view s);

// The code points of `s`, each ill-formed sequence read as U+FFFD (the subparts `to_valid_utf8` replaces).
std::u32string decode_utf8_lossy(std::string_view s);
// The UTF-8 form of the code points `s`.
std::string encode_utf8(std::u32string_view s);

}  // namespace varno
