// What the router found for one request: which route, its body rules and its path parameters, or the
// reason there is none. The server asks for it once the header is in, uses the options to read the body,
// and passes it inside the `Request` so that the router dispatches without matching the path again.
// Plain data; no threading rule of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "http/body_rules.h"

namespace varno::http {

// How a route takes its body.
struct RouteOptions {
  // The most body bytes the route accepts; one more is refused with 413.
  std::size_t body_limit = kDefaultBodyLimit;
  // The route reads a JSON body: a request without a JSON content type is refused with 415 before
  // its body is read.
  bool json_body = false;
};

struct RouteMatch {
  enum class Kind : std::uint8_t {
    none,          // not matched yet
    route,         // `route` names the route; `params` holds its decoded parameters
    wrong_method,  // some route has this path, none with this method: 405
    fallback,      // no route has this path
    rejected,      // refused before the handler: `status` with the plain text `text`
  };

  Kind kind = Kind::none;
  // The router that made this match; another router matches afresh.
  const void* router = nullptr;
  std::size_t route = 0;
  RouteOptions options;
  std::vector<std::pair<std::string, std::string>> params;
  unsigned status = 0;
  std::string text;
};

}  // namespace varno::http
