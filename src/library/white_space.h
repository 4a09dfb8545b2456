// Trimming of Unicode white space (the White_Space property) at both ends of UTF-8 text. Pure
// functions, safe from any thread.
#pragma once

#include <string_view>

namespace varno {

// `text` without leading and trailing White_Space characters: tab, LF, VT, FF, CR, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. The view points into `text`.
std::string_view trim_white_space(std::string_view text);

}  // namespace varno
