#include "app/route_adapters.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <thread>

#include "base/error.h"
#include "base/runtime.h"
#include "http/router.h"

namespace varno {
namespace {

// What the handler below saw; one test thread, one call at a time.
std::thread::id handler_thread;
bool waits_on_nothing = false;

http::Response record_thread(const AppState&, const http::Request&) {
  handler_thread = std::this_thread::get_id();
  return http::Response{};
}

bool answers_at_once() {
  return waits_on_nothing;
}

asio::awaitable<void> call_from(const http::Handler* handler, std::thread::id* caller) {
  *caller = std::this_thread::get_id();
  http::Request req;
  const http::Response res = co_await (*handler)(std::move(req));
  EXPECT_EQ(res.status, 200);
}

TEST(ApiHandlerOnPool, StaysOnTheCallersThreadOnlyWhileTheCallWaitsOnNothing) {
  Runtime rt(1, 2);
  const struct Case {
    bool at_once_given;
    bool at_once;
    bool on_caller;
  } cases[] = {{false, false, false}, {true, false, false}, {true, true, true}};
  for (const auto& c : cases) {
    waits_on_nothing = c.at_once;
    const auto handler =
        api_handler_on_pool(AppState{}, record_thread, c.at_once_given ? answers_at_once : nullptr);
    std::thread::id caller;
    rt.block_on(call_from(&handler, &caller));
    EXPECT_EQ(handler_thread == caller, c.on_caller) << c.at_once_given << c.at_once;
  }
}

// What the kept route below holds and where its parts ran; one test thread, one call at a time.
std::optional<http::Response> kept_answer;
std::thread::id kept_thread;
int builds = 0;

std::optional<http::Response> kept_lookup(const AppState&, const http::Request&) {
  kept_thread = std::this_thread::get_id();
  return kept_answer;
}

http::Response long_build(const AppState&, const http::Request&) {
  handler_thread = std::this_thread::get_id();
  ++builds;
  http::Response res;
  res.body = std::string(40 * 1024, 'x');
  return res;
}

// A kept answer of any length goes out from the caller's thread; a build stays there until the route's
// last built answer was long, and then moves to the pool.
TEST(ApiHandlerKept, OnlyALongBuildLeavesTheCallersThread) {
  Runtime rt(1, 2);
  const auto handler = api_handler_kept(AppState{}, kept_lookup, long_build);
  http::Response long_kept;
  long_kept.body = std::string(40 * 1024, 'k');
  const struct Step {
    bool kept;
    bool builds;
    bool build_on_caller;
  } steps[] = {{false, true, true}, {true, false, false}, {false, true, false}, {true, false, false}};
  for (const auto& step : steps) {
    kept_answer = step.kept ? std::optional(long_kept) : std::nullopt;
    const int builds_before = builds;
    handler_thread = {};
    std::thread::id caller;
    rt.block_on(call_from(&handler, &caller));
    EXPECT_EQ(kept_thread, caller);
    EXPECT_EQ(builds - builds_before, step.builds ? 1 : 0);
    if (step.builds) {
      EXPECT_EQ(handler_thread == caller, step.build_on_caller);
    }
  }
}

// What the throwing handlers below throw; one test thread, one call at a time.
std::function<void()> raise;

http::Response throwing(const AppState&, const http::Request&) {
  raise();
  return http::Response{};
}

// A kept lookup that has nothing, and one that fails: either way the handler answers.
std::optional<http::Response> nothing_kept(const AppState&, const http::Request&) {
  return std::nullopt;
}
std::optional<http::Response> kept_lookup_fails(const AppState&, const http::Request&) {
  throw Error("no state token");
}

asio::awaitable<http::Response> throwing_async(AppState, http::Request) {
  raise();
  co_return http::Response{};
}

// Every adapter gives a handler's error the same answer, as the router sends it: any std::exception
// the 500 envelope with its text unchanged, a Rejection its own status and plain text, anything else
// the router's plain 500.
TEST(RouteAdapters, WhatTheHandlerThrowsIsAnsweredByOneRule) {
  Runtime rt(1, 2);
  const struct Case {
    const char* name;
    std::function<void()> raise;
    unsigned status;
    const char* content_type;
    std::string body;
  } cases[] = {
      {"error", [] { throw Error("session not found"); }, 500, "application/json",
       R"({"ok":false,"data":null,"error":"session not found"})"},
      {"error with context", [] { throw Error::with_context("failed to open database", Error("disk full")); },
       500, "application/json", R"({"ok":false,"data":null,"error":"failed to open database: disk full"})"},
      {"text to escape", [] { throw std::runtime_error("a \"b\"\n"); }, 500, "application/json",
       R"({"ok":false,"data":null,"error":"a \"b\"\n"})"},
      {"empty text", [] { throw std::runtime_error(""); }, 500, "application/json",
       R"({"ok":false,"data":null,"error":""})"},
      {"standard library", [] { throw std::bad_alloc(); }, 500, "application/json",
       R"({"ok":false,"data":null,"error":"std::bad_alloc"})"},
      {"rejection", [] { throw http::Rejection(422, "missing field `title`"); }, 422,
       "text/plain; charset=utf-8", "missing field `title`"},
      {"no std::exception", [] { throw 7; }, 500, "text/plain; charset=utf-8", "Internal Server Error"},
  };
  const struct Adapter {
    const char* name;
    http::Handler handler;
  } adapters[] = {
      {"api_handler", api_handler(AppState{}, throwing)},
      {"api_handler async", api_handler(AppState{}, throwing_async)},
      {"api_handler_off_io", api_handler_off_io(AppState{}, throwing)},
      {"api_handler_on_pool", api_handler_on_pool(AppState{}, throwing)},
      {"api_handler_kept", api_handler_kept(AppState{}, nothing_kept, throwing)},
      {"api_handler_kept, failed lookup", api_handler_kept(AppState{}, kept_lookup_fails, throwing)},
  };
  for (const auto& a : adapters) {
    auto router = std::make_shared<http::Router>();
    router->get("/x", a.handler);
    const http::Handler routed = http::Router::handler(router);
    for (const auto& c : cases) {
      raise = c.raise;
      http::Response res;
      rt.block_on([&]() -> asio::awaitable<void> {
        http::Request req;
        req.method = "GET";
        req.path = "/x";
        res = co_await routed(std::move(req));
      }());
      EXPECT_EQ(res.status, c.status) << a.name << ", " << c.name;
      EXPECT_EQ(res.headers.get("Content-Type").value_or(""), c.content_type) << a.name << ", " << c.name;
      EXPECT_EQ(res.body_text(), c.body) << a.name << ", " << c.name;
    }
  }
}

}  // namespace
}  // namespace varno
