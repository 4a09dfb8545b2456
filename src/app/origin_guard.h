// The two request guards around the API router, outermost first:
//  - `host_guard`: refuses a request whose Host is not the API's own address (DNS rebinding defence);
//  - `origin_guard`: refuses state-changing requests from foreign origins or cross-site contexts.
// Both keep no state; their settings are fixed when the router is built.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "http/message.h"

namespace varno {

// The browser origins allowed to change state and to read answers: the API's own two and the desktop
// window's web-view origin.
inline constexpr std::array<std::string_view, 3> kAllowedOrigins = {
    "http://127.0.0.1:9518", "http://localhost:9518", "varno://app",
};

// The interface's development server, allowed as well only in a development build (the CMake option
// VARNO_DEV_ORIGINS): in a shipped build any local page or program on port 3000 would otherwise get
// full read and write access.
inline constexpr std::array<std::string_view, 2> kDevelopmentOrigins = {
    "http://127.0.0.1:3000", "http://localhost:3000",
};

// Whether this build allows the development origins.
bool development_origins_allowed();

// The Host values a request to the API may carry.
inline constexpr std::array<std::string_view, 2> kAllowedHosts = {"127.0.0.1:9518", "localhost:9518"};

// `dev` adds the development origins; the server passes development_origins_allowed().
bool is_allowed_origin(std::string_view origin, bool dev);

// The first value of a header, or nothing when it is missing or holds a byte that is neither a tab
// nor visible ASCII.
std::optional<std::string_view> visible_header(const http::Headers& headers, std::string_view name);

http::Handler origin_guard(http::Handler inner, bool dev);
http::Handler host_guard(http::Handler inner);

}  // namespace varno
