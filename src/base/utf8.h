// UTF-8 checks shared by every reader of outside text (request paths, file names, child output, GGUF),
// and the cut of a text to its first characters.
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

}  // namespace varno
