#include "http/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/runtime.h"

namespace varno::http {
namespace {

Handler answer(std::string text) {
  return [text](Request) -> asio::awaitable<Response> { co_return text_response(200, text); };
}

TEST(Router, RefusesMalformedTemplates) {
  for (const char* bad : {"", "api", "/a/{", "/a/}", "/a/{}", "/a/x{id}", "/a/{id}x", "/a/{{id}}"}) {
    Router r;
    EXPECT_THROW(r.get(bad, answer("x")), std::invalid_argument) << bad;
  }
  Router r;
  r.get("/a/{id}", answer("x"));
  EXPECT_THROW(r.get("/a/{id}", answer("y")), std::invalid_argument);
  EXPECT_NO_THROW(r.post("/a/{id}", answer("y")));
}

// The server matches once and hands the match on; the router must follow it, and must match afresh
// when the match came from another router.
TEST(Router, DispatchFollowsItsOwnMatchOnly) {
  Router a, b;
  a.get("/one", answer("one")).get("/two", answer("two"));
  b.get("/one", answer("other one")).get("/two", answer("other two"));
  Runtime rt(1, 1);
  rt.block_on([&]() -> asio::awaitable<void> {
    Request req;
    req.method = "GET";
    req.path = "/two";
    req.match = a.match("GET", "/one");
    EXPECT_EQ((co_await a.dispatch(req)).body, "one");
    EXPECT_EQ((co_await b.dispatch(req)).body, "other two");
  }());
}

}  // namespace
}  // namespace varno::http
