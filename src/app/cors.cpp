/*
 * Adds CORS headers to answers on their way out. An origin outside the allowed ones is not refused
 * here: its answer merely lacks access-control-allow-origin, and the browser withholds it from the
 * page.
 */
#include "app/cors.h"

#include "app/origin_guard.h"

namespace varno {
namespace {

// The request's origin when it is one of the allowed ones.
std::optional<std::string> allowed_origin_of(const http::Headers& request, bool dev) {
  if (auto origin = request.get("origin"); origin && is_allowed_origin(*origin, dev))
    return std::string(*origin);
  return std::nullopt;
}

void add_cors_headers(const std::optional<std::string>& origin, http::Headers& response) {
  if (origin) response.set("access-control-allow-origin", *origin);
  // Added even without an allowed origin, so a cache does not reuse that answer for a request from
  // an allowed one.
  response.add("vary", std::string(kCorsVary));
}

}  // namespace

http::Handler cors_layer(http::Handler inner, bool dev) {
  return [inner = std::move(inner), dev](http::Request req) -> boost::asio::awaitable<http::Response> {
    if (req.method == "OPTIONS") {
      http::Response preflight;
      preflight.status = 200;
      add_cors_headers(allowed_origin_of(req.headers, dev), preflight.headers);
      preflight.headers.add("access-control-allow-methods", "*");
      preflight.headers.add("access-control-allow-headers", "*");
      co_return preflight;
    }
    // Taken as a copy before the call, because `req` and its headers are moved into `inner`.
    auto origin = allowed_origin_of(req.headers, dev);
    http::Response res = co_await inner(std::move(req));
    add_cors_headers(origin, res.headers);
    co_return res;
  };
}

}  // namespace varno
