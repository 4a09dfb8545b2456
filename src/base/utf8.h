// UTF-8 checks shared by every reader of outside text (request paths, file names, child output, GGUF).
#pragma once

#include <string>
#include <string_view>

namespace varno {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD (the maximal-subpart rule).
std::string to_valid_utf8(std::string_view s);

}  // namespace varno
