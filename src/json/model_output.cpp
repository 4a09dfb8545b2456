#include "json/model_output.h"

#include "base/utf8.h"
#include "json/reader.h"

namespace varno::json {
namespace {

// The code unit of the `\uXXXX` escape that starts at `at`, or -1 when none starts there.
long escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high_surrogate(long unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(long unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::optional<std::string> mend_lone_surrogates(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;  // the text before this is in `out`
  // A backslash stands only in strings, where it starts an escape of two characters or more: each
  // escape is passed over whole, so the next backslash found starts the next escape.
  for (std::size_t at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at)) {
    const long unit = escaped_unit(text, at);
    if (is_high_surrogate(unit) && is_low_surrogate(escaped_unit(text, at + 6))) {
      at += 12;  // a pair
      continue;
    }
    if (!is_high_surrogate(unit) && !is_low_surrogate(unit)) {
      at += 2;  // another escape; the rest of a `\u` escape's digits holds no backslash
      continue;
    }
    if (!out) out.emplace().reserve(text.size());
    out->append(text.substr(copied, at - copied)).append("\\ufffd");
    at += 6;
    copied = at;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

nlohmann::json parse_model_output(std::string_view text, Nesting nesting) {
  std::string valid;
  if (!is_valid_utf8(text)) {
    valid = to_valid_utf8(text);
    text = valid;
  }
  const std::optional<std::string> mended = mend_lone_surrogates(text);
  if (mended) text = *mended;
  if (nesting == Nesting::kBounded) return parse_foreign(text);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace varno::json
