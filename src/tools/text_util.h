// Small text helpers the tools share: Unicode white space, UTF-8 to code points and back, trimming (the
// cut by characters, first_chars, is base/utf8.h's). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace varno {

// The Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Code points of `s`; ill-formed sequences become U+FFFD.
std::u32string decode_utf8_lossy(std::string_view s);
std::string encode_utf8(std::u32string_view s);

// `s` without Unicode white space at the ends (expects valid UTF-8).
std::string trim_unicode(std::string_view s);
std::string trim_unicode_end(std::string_view s);
// True when `s` holds a character other than Unicode white space.
bool has_non_space(std::string_view s);

}  // namespace varno
