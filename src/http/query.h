// Query strings: the decoded key/value pairs of a request target's query, and typed getters for the
// optional unsigned numbers that routes take. Every refusal is a `Rejection` with 400 and the text
// "Failed to deserialize query string: <detail>". Plain values; no threading rule of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varno::http {

inline constexpr std::string_view kBadQueryString = "Failed to deserialize query string";

struct QueryParam {
  std::string key;
  std::string value;
};

class Query {
 public:
  Query() = default;
  explicit Query(std::vector<QueryParam> params) : params_(std::move(params)) {}

  const std::vector<QueryParam>& params() const { return params_; }
  // The value of `key`, or nothing when it is absent.
  std::optional<std::string_view> get(std::string_view key) const;

  // An optional unsigned decimal number of the given width: absent gives nothing; an empty value, any
  // character but a digit, or a value beyond the width is refused.
  std::optional<std::uint8_t> get_u8(std::string_view key) const;
  std::optional<std::uint32_t> get_u32(std::string_view key) const;
  std::optional<std::uint64_t> get_u64(std::string_view key) const;

 private:
  std::optional<std::uint64_t> get_unsigned(std::string_view key, std::uint64_t max,
                                            std::string_view type) const;

  std::vector<QueryParam> params_;
};

// Splits a query (the text after '?', without it) at '&' and each piece at its first '='; '+' stands for
// a space and percent escapes are decoded. Empty pieces are skipped; a key without '=' has an empty value.
// Refuses bad percent-encoding, text that does not decode to UTF-8, and a key given twice.
Query parse_query(std::string_view query);

}  // namespace varno::http
