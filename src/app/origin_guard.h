// The two request guards around the API router, outermost first:
//  - `host_guard`: refuses a request whose Host is not the API's own address (DNS rebinding defence);
//  - `origin_guard`: refuses state-changing requests from foreign origins or cross-site contexts.
// The allowed origins and the refusal itself are the API contract's (api/origins.h).
// Both keep no state; their settings are fixed when the router is built.
#pragma once

#include <array>
#include <string_view>

#include "api/origins.h"
#include "http/message.h"

namespace varno {

// The Host values a request to the API may carry.
inline constexpr std::array<std::string_view, 2> kAllowedHosts = {"127.0.0.1:9518", "localhost:9518"};

http::Handler origin_guard(http::Handler inner, bool dev);
http::Handler host_guard(http::Handler inner);

}  // namespace varno
