/*
 * Turns a query string into decoded pairs and reads bounded unsigned numbers from them.
 * parse_query cuts and decodes the text, and the typed getters share get_unsigned, whose `max`
 * makes their narrowing casts lossless. Failures go through refuse, which throws, so the code
 * after a check can rely on it.
 */
#include "http/query.h"

#include <limits>

#include "http/message.h"
#include "http/percent_decode.h"

namespace varno::http {
namespace {

[[noreturn]] void refuse(std::string_view detail) {
  throw Rejection(400, std::string(kBadQueryString) + ": " + std::string(detail));
}

std::string decode_piece(std::string_view piece) {
  auto decoded = percent_decode(piece, true);
  if (!decoded) refuse("invalid percent-encoding in `" + std::string(piece) + "`");
  return std::move(*decoded);
}

}  // namespace

Query parse_query(std::string_view query) {
  std::vector<QueryParam> params;
  while (!query.empty()) {
    // Cutting comes before decoding, so an escaped separator stays data: `a=1%262` gives `a` the
    // value `1&2`.
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    QueryParam p{decode_piece(piece.substr(0, eq)),
                 eq == std::string_view::npos ? std::string() : decode_piece(piece.substr(eq + 1))};
    // Keys are compared decoded, so `a=1&%61=2` is a duplicate.
    for (const auto& seen : params)
      if (seen.key == p.key) refuse("duplicate field `" + p.key + "`");
    params.push_back(std::move(p));
  }
  return Query(std::move(params));
}

std::optional<std::string_view> Query::get(std::string_view key) const {
  for (const auto& p : params_)
    if (p.key == key) return std::string_view(p.value);
  return std::nullopt;
}

std::optional<std::uint64_t> Query::get_unsigned(std::string_view key, std::uint64_t max,
                                                 std::string_view type) const {
  auto text = get(key);
  if (!text) return std::nullopt;
  auto bad = [&](std::string_view why) {
    refuse("field `" + std::string(key) + "`: `" + std::string(*text) + "` " + std::string(why) + " " +
           std::string(type));
  };
  if (text->empty()) bad("is not a number of type");
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : *text) {
    if (c < '0' || c > '9') bad("is not a number of type");
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, which would wrap. At 1844674407370955161 a digit 5 still fits,
    // giving the largest 64-bit value; for a digit 6 the bound drops to 1844674407370955160 and
    // overflow is set.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    // After an overflow the value stays put but the scan goes on, so a later non-digit is still
    // reported as not a number.
    value = overflow ? value : value * 10 + digit;
  }
  // The flag is needed for u64, where no value can exceed `max`.
  if (overflow || value > max) bad("is out of range for");
  return value;
}

std::optional<std::uint8_t> Query::get_u8(std::string_view key) const {
  auto v = get_unsigned(key, std::numeric_limits<std::uint8_t>::max(), "u8");
  return v ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*v)) : std::nullopt;
}

std::optional<std::uint32_t> Query::get_u32(std::string_view key) const {
  auto v = get_unsigned(key, std::numeric_limits<std::uint32_t>::max(), "u32");
  return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
}

std::optional<std::uint64_t> Query::get_u64(std::string_view key) const {
  return get_unsigned(key, std::numeric_limits<std::uint64_t>::max(), "u64");
}

}  // namespace varno::http
