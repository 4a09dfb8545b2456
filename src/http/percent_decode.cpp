/*
 * Checks the escapes before decoding and the UTF-8 after it, since a well-formed escape such as
 * %FF can still decode to an invalid byte.
 */
#include "http/percent_decode.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/utf8.h"

namespace varno::http {

std::optional<std::string> percent_decode(std::string_view s, bool plus_as_space) {
  auto encoded = boost::urls::make_pct_string_view(s);
  if (!encoded) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = plus_as_space;
  std::string out = encoded->decode(opts);
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace varno::http
