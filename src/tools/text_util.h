// Text helpers of the tools' outside text (child output, search pages), over base's White_Space trims
// (base/text.h) and UTF-8 repair (base/utf8.h). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace varno {

// `s` repaired to valid UTF-8, without Unicode white space at its ends (or at its end).
std::string trim_unicode(std::string_view s);
std::string trim_unicode_end(std::string_view s);
// True when `s` holds a character other than Unicode white space.
bool has_non_space(std::string_view s);

}  // namespace varno
