// Percent-decoding of path segments and query pieces, through Boost.URL. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varno::http {

// The decoded text, or nothing when `s` holds a '%' not followed by two hex digits or decodes to
// something that is not UTF-8. With `plus_as_space`, '+' decodes to a space (query strings).
std::optional<std::string> percent_decode(std::string_view s, bool plus_as_space);

}  // namespace varno::http
