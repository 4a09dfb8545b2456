#include "app/route_adapters.h"

#include <malloc.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>

#include "api/handler_failure.h"
#include "base/runtime.h"
#include "db/database.h"

namespace varno {

http::Handler api_handler(const AppState& state, AsyncApiHandler fn) {
  return [state, fn](http::Request req) -> boost::asio::awaitable<http::Response> {
    try {
      co_return co_await fn(state, std::move(req));
    } catch (...) {
      co_return handler_failure_answer(std::current_exception());
    }
  };
}

http::Handler api_handler(const AppState& state, SyncApiHandler fn) {
  return [state, fn](http::Request req) -> boost::asio::awaitable<http::Response> {
    co_return answer_or_failure([&] { return fn(state, req); });
  };
}

namespace {

// An answer up to this size is built on the I/O thread; see `api_handler_off_io`.
constexpr std::size_t kInlineAnswerLimit = 32 * 1024;
constexpr std::size_t kTrimAfterAnswer = 1024 * 1024;

// How long no long answer must have ended before the memory of the last ones goes back.
constexpr std::chrono::milliseconds kIdleBeforeTrim{1000};

// The end of the last long answer (steady clock, nanoseconds), and whether a wait for the quiet that
// follows it is running. Process-wide, as the heap is.
std::atomic<std::int64_t> last_long_answer{0};
std::atomic<bool> trim_armed{false};

std::int64_t steady_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct TrimJob {
  std::shared_ptr<Database> db;
  void operator()() const {
    if (db) db->release_memory();
    malloc_trim(0);
  }
};

asio::awaitable<void> trim_when_quiet(std::shared_ptr<Database> db) {
  // Disarmed on every way out, a stopped runtime's dropped wait included; a long answer from then
  // on waits for its own quiet.
  struct Disarm {
    ~Disarm() { trim_armed.store(false); }
  };
  {
    Disarm disarm;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      const auto since = std::chrono::nanoseconds(steady_now() - last_long_answer.load());
      if (since >= kIdleBeforeTrim) break;
      timer.expires_after(kIdleBeforeTrim - since);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  co_await run_blocking(TrimJob{std::move(db)});
}

// During a burst of long answers the heap keeps the pages the rows and bodies used, so the next
// answer reuses them instead of faulting fresh ones in; once the burst is over (no long answer for
// `kIdleBeforeTrim`) the free pages and the idle connections' page caches go back to the system.
void after_long_answer(const AppState& state) {
  if (state.tasks == nullptr) {
    TrimJob{state.db}();
    return;
  }
  last_long_answer.store(steady_now());
  if (trim_armed.exchange(true)) return;
  state.tasks->spawn(trim_when_quiet(state.db));
}

// A sync handler's call as a named function object for the blocking pool (see `run_blocking`).
struct HandlerCall {
  AppState state;
  SyncApiHandler fn;
  http::Request req;

  http::Response operator()() {
    return answer_or_failure([this] {
      http::Response res = fn(state, req);
      if (res.body_size() >= kTrimAfterAnswer) after_long_answer(state);
      return res;
    });
  }
};

// The route's previous built answer tells whether the next build is worth the move to the pool: a
// short one stays on the I/O thread, where it costs less than the two thread switches would. The call
// is the caller's named local: GCC 12 destroys a temporary made inside a co_await expression twice.
asio::awaitable<http::Response> built_where_its_size_says(HandlerCall& call,
                                                          std::atomic<std::size_t>& last_size) {
  http::Response res;
  if (last_size.load(std::memory_order_relaxed) < kInlineAnswerLimit) {
    res = call();
  } else {
    res = co_await run_blocking(std::move(call));
  }
  last_size.store(res.body_size(), std::memory_order_relaxed);
  co_return res;
}

}  // namespace

http::Handler api_handler_off_io(const AppState& state, SyncApiHandler fn) {
  return api_handler_kept(state, nullptr, fn);
}

http::Handler api_handler_kept(const AppState& state, KeptApiHandler kept, SyncApiHandler fn) {
  auto last_size = std::make_shared<std::atomic<std::size_t>>(0);
  return [state, kept, fn, last_size](http::Request req) -> boost::asio::awaitable<http::Response> {
    std::optional<http::Response> found;
    try {
      if (kept != nullptr) found = kept(state, req);
    } catch (...) {
      // Nothing kept that can be told (a query or a catalog that does not read): the handler answers.
    }
    if (found) co_return std::move(*found);
    HandlerCall call{state, fn, std::move(req)};
    co_return co_await built_where_its_size_says(call, *last_size);
  };
}

http::Handler api_handler_on_pool(const AppState& state, SyncApiHandler fn, bool (*answers_at_once)()) {
  return [state, fn, answers_at_once](http::Request req) -> boost::asio::awaitable<http::Response> {
    HandlerCall call{state, fn, std::move(req)};
    if (answers_at_once != nullptr && answers_at_once()) co_return call();
    co_return co_await run_blocking(std::move(call));
  };
}

}  // namespace varno
