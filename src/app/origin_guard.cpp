/*
 * Wraps a handler in a check that either answers 403 with a short text or passes the request on,
 * so a refused request never reaches the wrapped handler.
 */
#include "app/origin_guard.h"

namespace varno {
namespace {

// Matches exactly, so an unknown or lower-case method counts as a change and is checked.
bool is_state_changing(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

http::Response forbidden(std::string_view text) {
  return http::text_response(403, std::string(text));
}

}  // namespace

http::Handler origin_guard(http::Handler inner, bool dev) {
  return [inner = std::move(inner), dev](http::Request req) -> boost::asio::awaitable<http::Response> {
    if (is_state_changing(req.method)) {
      if (auto refusal = foreign_request_refusal(req.headers, dev)) co_return forbidden(*refusal);
    }
    co_return co_await inner(std::move(req));
  };
}

http::Handler host_guard(http::Handler inner) {
  return [inner = std::move(inner)](http::Request req) -> boost::asio::awaitable<http::Response> {
    auto host = req.headers.get("host");
    // Stays false when there is no Host header; "localhost" without its port is refused too.
    bool allowed = false;
    if (host)
      for (auto h : kAllowedHosts) allowed |= (*host == h);
    if (!allowed) co_return forbidden("disallowed host");
    co_return co_await inner(std::move(req));
  };
}

}  // namespace varno
