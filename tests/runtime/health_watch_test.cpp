#include "runtime/health_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.h"
#include "runtime/free_port.h"
#include "runtime/runtime_manager.h"
#include "standin_env.h"
#include "support/eventually.h"
#include "support/faults.h"
#include "support/process_watch.h"

namespace varno {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// In order: first wait, start-up attempts, pause between them, period of the checks once running,
// misses in a row of the watch that fail the run, and limit of one check. A server that stays
// unhealthy is thus given up after at least 50 + 20 * 50 = 1050 ms.
HealthTimings short_timings() {
  return HealthTimings{50ms, 20, 50ms, 100ms, 2, 500ms};
}

std::string health_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/health";
}

class HealthWatch : public ::testing::Test {
 protected:
  HealthWatch() { runtime.start(); }
  // Stopping the server also lets a watch still under way come to its end before the members go.
  ~HealthWatch() override { rt->stop_llama_server(); }

  // Each call picks a port of its own, and the port is what tells one run from the next.
  LaunchSettings settings() {
    LaunchSettings s;
    s.model_path = "/nowhere/m.gguf";
    s.model_id = "m";
    s.quant_label = "Q";
    s.port = pick_free_port();
    return s;
  }
  // Returns as soon as the process is spawned; the server need not be listening yet.
  std::uint16_t start_server() {
    auto s = settings();
    rt->start_llama_server(s);
    return s.port;
  }
  // The watch as a task whose end the test can see.
  void spawn_watch(std::uint16_t port) {
    // The handler drops any exception: `ended` says only that the watch is over, and the status
    // says how.
    asio::co_spawn(runtime.executor(), wait_for_runtime_health(rt, port),
                   [this](std::exception_ptr) { ended = true; });
  }
  void run_watch(std::uint16_t port) { runtime.block_on(wait_for_runtime_health(rt, port)); }
  // The running server's key, which the stand-in asks of every request.
  std::string key() const { return rt->runtime_status_snapshot().api_key; }

  testing::StandinServer standin;
  // Atomic because a runtime thread sets it while the test thread polls it.
  std::atomic<bool> ended{false};
  // Shared, since the watch takes the pointer and not a reference to the manager.
  std::shared_ptr<RuntimeManager> rt = std::make_shared<RuntimeManager>(short_timings());
  Runtime runtime{2, 4};  // destroyed first: no task outlives what it refers to
};

// The server turns healthy after 100 ms, within the start-up attempts, and dies at 1500 ms, which
// leaves time to see it running before the watch must notice its end.
TEST_F(HealthWatch, ServerThatComesUpIsRunningAndItsDeathIsNoticed) {
  standin.env.set("STANDIN_HEALTHY_AFTER_MS", "100");
  standin.env.set("STANDIN_MODE", "die-after");
  standin.env.set("STANDIN_DIE_AFTER_MS", "1500");
  const auto port = start_server();
  spawn_watch(port);
  ASSERT_TRUE(eventually([&] { return rt->runtime_status_snapshot().kind == RuntimeKind::running; }));
  const auto running = rt->runtime_status_snapshot();
  EXPECT_EQ(running.message, "ready");

  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  const auto failed = rt->runtime_status_snapshot();
  EXPECT_EQ(failed.kind, RuntimeKind::error);
  EXPECT_EQ(failed.message, kExitedPrefix + rt->runtime_log_tail());
  EXPECT_NE(failed.message->find("stand-in: dying as asked"), std::string::npos);
  // The error status still names the process and port of the run that failed, though the process
  // is gone.
  EXPECT_EQ(failed.pid, running.pid);
  EXPECT_EQ(failed.port, port);
  // A child that has ended stays a zombie until its parent waits for it, so an empty list shows
  // that the manager did.
  EXPECT_EQ(testing::zombie_children(::getpid()), std::vector<pid_t>{}) << "the ended server was reaped";
}

TEST_F(HealthWatch, ServerThatEndsWhileStartingFailsAtOnce) {
  // A first wait far longer than the test allows: only the end of the process can end the start-up early.
  auto slow = std::make_shared<RuntimeManager>(HealthTimings{60s, 20, 1s, 3s, 2, 500ms});
  standin.env.set("STANDIN_MODE", "exit-now");
  auto s = settings();
  slow->start_llama_server(s);
  const auto began = std::chrono::steady_clock::now();
  runtime.block_on(wait_for_runtime_health(slow, s.port));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  const auto failed = slow->runtime_status_snapshot();
  EXPECT_EQ(failed.kind, RuntimeKind::error);
  // An end during start-up carries the time-out prefix; the exit prefix is for a server that had
  // been running.
  EXPECT_EQ(failed.message, kHealthTimeoutPrefix + slow->runtime_log_tail());
  EXPECT_NE(failed.message->find("stand-in: failed to load model (asked to exit)"), std::string::npos);
  EXPECT_EQ(failed.port, s.port);
  EXPECT_EQ(testing::zombie_children(::getpid()), std::vector<pid_t>{}) << "the ended server was reaped";
}

TEST_F(HealthWatch, NeverHealthyFailsAfterEveryAttemptWithTheLogTail) {
  standin.env.set("STANDIN_MODE", "never-healthy");
  const auto port = start_server();
  const auto t = short_timings();
  const auto began = std::chrono::steady_clock::now();
  run_watch(port);
  // With the short timings this lower bound is 1050 ms, so giving up before the last attempt would
  // fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - began, t.first_wait + t.startup_attempts * t.retry_pause);
  const auto s = rt->runtime_status_snapshot();
  EXPECT_EQ(s.kind, RuntimeKind::error);
  ASSERT_TRUE(s.message);
  // rfind with position 0 can match only at the start, which makes this a test for a prefix.
  EXPECT_EQ(s.message->rfind(kHealthTimeoutPrefix, 0), 0u);
  EXPECT_NE(s.message->find("GET /health"), std::string::npos);
}

TEST_F(HealthWatch, StaleWatchNeverTouchesALaterRun) {
  standin.env.set("STANDIN_MODE", "never-healthy");
  const auto old_port = start_server();
  spawn_watch(old_port);
  // Unset before the second start, so only the first server is the unhealthy one.
  standin.env.unset("STANDIN_MODE");
  const auto new_port = start_server();
  // No watch is spawned for the new run yet, so any later change of this status could come only
  // from the old watch.
  const auto fresh = rt->runtime_status_snapshot();
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_EQ(rt->runtime_status_snapshot(), fresh);
  EXPECT_EQ(fresh.port, new_port);

  // Stopped while probing: the watch ends and the status stays stopped.
  ended = false;
  spawn_watch(new_port);
  rt->stop_llama_server();
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_EQ(rt->runtime_status_snapshot(), stopped_runtime_status());
}

TEST_F(HealthWatch, StopWhileWatchingEndsTheWatchQuietly) {
  const auto port = start_server();
  spawn_watch(port);
  // Waiting for running puts the stop in the phase of periodic checks; the test above stops during
  // start-up.
  ASSERT_TRUE(eventually([&] { return rt->runtime_status_snapshot().kind == RuntimeKind::running; }));
  rt->stop_llama_server();
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_EQ(rt->runtime_status_snapshot(), stopped_runtime_status());
}

// With every descriptor taken, no check reaches a server that is up: the run fails as it would without
// answers, in the start-up and in the watch alike, but its message names the want of descriptors, not a
// time-out or an exit. The server answered all along.
TEST_F(HealthWatch, ChecksRefusedADescriptorSaySo) {
  // The runtime's reactor is made with its first timer (the program's long before, with its server).
  runtime.block_on([]() -> asio::awaitable<void> {
    // The reactor needs descriptors of its own, so it has to exist before they are used up.
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }());
  for (const bool running_first : {false, true}) {
    SCOPED_TRACE(running_first ? "while watching" : "while starting");
    ended = false;
    const auto port = start_server();
    // Shows that the server answers before the descriptors go, so the failure below cannot be
    // blamed on it.
    ASSERT_TRUE(eventually([&] { return check_health_once(health_url(port), key(), 500ms).healthy; }));
    if (running_first) {
      spawn_watch(port);
      ASSERT_TRUE(eventually([&] { return rt->runtime_status_snapshot().kind == RuntimeKind::running; }));
    }
    {
      testing::DescriptorsUsedUp used_up;
      ASSERT_TRUE(used_up.in_force());
      // In the start-up case the watch begins only now; spawned earlier, it could have got an
      // answer and gone on to running.
      if (!running_first) spawn_watch(port);
      // Waited for inside the block: once the descriptors are free again, a check would succeed.
      ASSERT_TRUE(eventually([&] { return ended.load(); }));
    }
    const auto failed = rt->runtime_status_snapshot();
    EXPECT_EQ(failed.kind, RuntimeKind::error);
    EXPECT_EQ(failed.message,
              "health check failed: Too many open files. llama-server log tail:\n" + rt->runtime_log_tail());
    EXPECT_EQ(failed.port, port);
    EXPECT_TRUE(check_health_once(health_url(port), key(), 500ms).healthy);
    rt->stop_llama_server();
  }
}

TEST_F(HealthWatch, OneCheckNeedsA2xxWithinItsLimit) {
  const auto port = start_server();
  ASSERT_TRUE(eventually([&] { return check_health_once(health_url(port), key(), 500ms).healthy; }));
  // Never through a proxy, whatever the environment names.
  standin.env.set("http_proxy", "http://127.0.0.1:1");
  standin.env.set("HTTP_PROXY", "http://127.0.0.1:1");
  // A request sent through the proxy named above would go to port 1 and fail, so success shows a
  // direct connection.
  EXPECT_TRUE(check_health_once(health_url(port), key(), 500ms).healthy);
  EXPECT_FALSE(
      check_health_once(health_url(pick_free_port()), key(), 500ms).healthy);  // nothing listens there
  rt->stop_llama_server();

  standin.env.set("STANDIN_MODE", "never-healthy");
  const auto loading = start_server();
  // Waiting until it listens makes the next check fail by the answer it gets and not by a refused
  // connection.
  ASSERT_TRUE(eventually([&] { return rt->log()->size() > 10; }));  // listening
  EXPECT_FALSE(check_health_once(health_url(loading), key(), 500ms).healthy);
  rt->stop_llama_server();

  standin.env.set("STANDIN_MODE", "hang");
  const auto hung = start_server();
  ASSERT_TRUE(eventually([&] { return rt->log()->size() > 10; }));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(check_health_once(health_url(hung), key(), 300ms).healthy);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);  // bounded by the limit, not by the server
}

TEST(HealthTimings, ParsesSixNumbersOnly) {
  const auto t = parse_health_timings("100,3,50,200,2,400");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first_wait, 100ms);
  EXPECT_EQ(t->startup_attempts, 3u);
  EXPECT_EQ(t->retry_pause, 50ms);
  EXPECT_EQ(t->check_period, 200ms);
  EXPECT_EQ(t->misses_to_fail, 2u);
  EXPECT_EQ(t->check_limit, 400ms);
  // Refused are an empty text, five or seven numbers, zero start-up attempts, zero misses, a field
  // that is no number and an empty field.
  for (const char* bad :
       {"", "1,2,3,4,5", "1,2,3,4,5,6,7", "1,0,3,4,5,6", "1,2,3,4,0,6", "a,2,3,4,5,6", "1,,3,4,5,6"}) {
    EXPECT_FALSE(parse_health_timings(bad)) << bad;
  }
}

}  // namespace
}  // namespace varno
