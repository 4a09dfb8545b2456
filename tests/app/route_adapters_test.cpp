#include <gtest/gtest.h>

#include <thread>

#include "app/route_adapters.h"
#include "base/runtime.h"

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

}  // namespace
}  // namespace varno
