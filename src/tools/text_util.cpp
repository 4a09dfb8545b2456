#include "tools/text_util.h"

#include "base/text.h"
#include "base/utf8.h"

namespace varno {

std::string trim_unicode(std::string_view s) {
  const std::string valid = to_valid_utf8(s);
  return std::string(trim_white_space(valid));
}

std::string trim_unicode_end(std::string_view s) {
  const std::string valid = to_valid_utf8(s);
  return std::string(trim_white_space_end(valid));
}

bool has_non_space(std::string_view s) {
  // Bytes that are not UTF-8 are not white space, as the U+FFFD they would decode to is not.
  return !trim_white_space(s).empty();
}

}  // namespace varno
