// Who may use the local API from a browser, and the refusal of everyone else: the allowed origins
// (the API's own two and the desktop window's; the interface's development server only in a
// development build) and the check of a request's Origin and Sec-Fetch-Site headers. The origin guard,
// CORS and the inference server's own CORS setting all take them from here. Constants and pure
// functions.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "http/message.h"

namespace varno {

// The desktop window's origin.
inline constexpr std::string_view kWindowOrigin = "varno://app";

// The browser origins allowed to change state and to read answers: the API's own two and the desktop
// window's web-view origin.
inline constexpr std::array<std::string_view, 3> kAllowedOrigins = {
    "http://127.0.0.1:9518",
    "http://localhost:9518",
    kWindowOrigin,
};

// The interface's development server, allowed as well only in a development build (the CMake option
// VARNO_DEV_ORIGINS): in a shipped build any local page or program on port 3000 would otherwise get
// full read and write access.
inline constexpr std::array<std::string_view, 2> kDevelopmentOrigins = {
    "http://127.0.0.1:3000",
    "http://localhost:3000",
};

// Whether this build allows the development origins.
bool development_origins_allowed();

// `dev` adds the development origins; the server passes development_origins_allowed().
bool is_allowed_origin(std::string_view origin, bool dev);

// The first value of a header, or nothing when it is missing or holds a byte that is neither a tab
// nor visible ASCII.
std::optional<std::string_view> visible_header(const http::Headers& headers, std::string_view name);

// Why a request comes from where it may not: "disallowed origin" for an Origin outside the allowed
// ones, "cross-site request rejected" for a request without Origin that the browser marks same-site or
// cross-site; nothing for everything else (allowed origins, requests from outside a browser).
std::optional<std::string_view> foreign_request_refusal(const http::Headers& headers, bool dev);

}  // namespace varno
