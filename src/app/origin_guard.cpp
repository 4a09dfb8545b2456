#include "app/origin_guard.h"

namespace varno {
namespace {

bool is_state_changing(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

http::Response forbidden(std::string_view text) { return http::text_response(403, std::string(text)); }

}  // namespace

bool development_origins_allowed() {
#if defined(VARNO_DEV_ORIGINS) && VARNO_DEV_ORIGINS
  return true;
#else
  return false;
#endif
}

bool is_allowed_origin(std::string_view origin, bool dev) {
  for (auto allowed : kAllowedOrigins)
    if (allowed.size() == origin.size() && allowed == origin) return true;
  if (dev)
    for (auto allowed : kDevelopmentOrigins)
      if (allowed.size() == origin.size() && allowed == origin) return true;
  return false;
}

std::optional<std::string_view> visible_header(const http::Headers& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value) return std::nullopt;
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 32 || u > 126)) return std::nullopt;
  }
  return value;
}

http::Handler origin_guard(http::Handler inner, bool dev) {
  return [inner = std::move(inner), dev](http::Request req) -> boost::asio::awaitable<http::Response> {
    if (is_state_changing(req.method)) {
      if (auto origin = visible_header(req.headers, "origin")) {
        if (!is_allowed_origin(*origin, dev)) co_return forbidden("disallowed origin");
      } else if (auto site = visible_header(req.headers, "sec-fetch-site");
                 site && (*site == "same-site" || *site == "cross-site")) {
        co_return forbidden("cross-site request rejected");
      }
    }
    co_return co_await inner(std::move(req));
  };
}

http::Handler host_guard(http::Handler inner) {
  return [inner = std::move(inner)](http::Request req) -> boost::asio::awaitable<http::Response> {
    auto host = req.headers.get("host");
    bool allowed = false;
    if (host)
      for (auto h : kAllowedHosts) allowed |= (*host == h);
    if (!allowed) co_return forbidden("disallowed host");
    co_return co_await inner(std::move(req));
  };
}

}  // namespace varno
