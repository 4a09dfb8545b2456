// The CORS layer, the outermost layer of the API router after the Host check: answers preflights
// itself and marks every other answer with the allowed origin and the `vary` header.
#pragma once

#include "http/message.h"

namespace varno {

inline constexpr std::string_view kCorsVary =
    "origin, access-control-request-method, access-control-request-headers";

// `dev` adds the development origins (see origin_guard.h).
http::Handler cors_layer(http::Handler inner, bool dev);

}  // namespace varno
