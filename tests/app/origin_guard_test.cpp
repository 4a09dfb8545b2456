// The origin guard and the CORS layer with the build's choice as a parameter: the development server's
// origins pass only in a development build, everything else is the same in both.
#include "app/origin_guard.h"

#include <gtest/gtest.h>

#include "app/cors.h"
#include "base/runtime.h"

namespace varno {
namespace {

// The body "ok" reaches the caller only when the chain let the request through, so it tells a pass
// from a refusal.
http::Handler ok_handler() {
  return [](http::Request) -> boost::asio::awaitable<http::Response> {
    co_return http::text_response(200, "ok");
  };
}

// The lambda holds references to req, res and chain; that works because block_on returns only once
// the coroutine has finished.
http::Response send(const http::Handler& chain, std::string method, std::string origin) {
  http::Request req;
  req.method = std::move(method);
  req.path = "/api/privacy/telemetry/toggle";
  req.headers.add("origin", std::move(origin));
  http::Response res;
  Runtime rt(1, 1);
  rt.block_on([&]() -> boost::asio::awaitable<void> { res = co_await chain(std::move(req)); }());
  return res;
}

TEST(OriginGuard, DevelopmentOriginsPassOnlyInADevelopmentBuild) {
  struct Case {
    const char* origin;
    bool shipped;
    bool development;
  } cases[] = {
      {"http://127.0.0.1:9518", true, true},
      {"http://localhost:9518", true, true},
      {"varno://app", true, true},
      {"http://127.0.0.1:3000", false, true},
      {"http://localhost:3000", false, true},
      {"http://localhost:3001", false, false},
      {"http://LOCALHOST:3000", false, false},
      {"http://evil.example", false, false},
  };
  for (const auto& c : cases) {
    for (bool development : {false, true}) {
      SCOPED_TRACE(std::string(c.origin) + (development ? " (development)" : " (shipped)"));
      const bool allowed = development ? c.development : c.shipped;
      EXPECT_EQ(is_allowed_origin(c.origin, development), allowed);
      // The CORS layer is the outer one, so the guard's 403 also passes out through it.
      const http::Handler chain = cors_layer(origin_guard(ok_handler(), development), development);
      auto post = send(chain, "POST", c.origin);
      EXPECT_EQ(post.status, allowed ? 200u : 403u);
      EXPECT_EQ(post.body, allowed ? "ok" : "disallowed origin");
      auto preflight = send(chain, "OPTIONS", c.origin);
      // A preflight gets 200 even for a refused origin; the refusal shows only in the missing
      // allow-origin header checked next.
      EXPECT_EQ(preflight.status, 200u);
      // An allowed origin is echoed back as sent, not answered with a wildcard.
      EXPECT_EQ(preflight.headers.get("access-control-allow-origin"),
                allowed ? std::optional<std::string_view>(c.origin) : std::nullopt);
    }
  }
}

}  // namespace
}  // namespace varno
