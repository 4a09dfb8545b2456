// The HTTP layer's rules for request bodies: the default size limit, the JSON content-type test,
// and the fixed rejection texts. Shared by the server core (which checks before a body is read)
// and the JSON body reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace varno::http {

inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;

inline constexpr std::string_view kNotJsonContentType =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kBodyBufferFailed = "Failed to buffer the request body";

// True when the value is visible text that parses as a media type "application/json" or
// "application/<anything>+json" (type and subtype ignoring ASCII case, parameters allowed).
bool is_json_content_type(std::optional<std::string_view> value);

}  // namespace varno::http
