/*
 * Drives Runtime through block_on with small coroutines that hand jobs to run_blocking, and checks
 * which thread a job runs on, when threads start, and how results and exceptions come back.
 */
#include "base/runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <string>

namespace varno {
namespace {

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndComesBack) {
  Runtime rt(2, 2);
  std::thread::id worker, pool;
  int value = 0;
  // The captures live in the closure, not in the coroutine frame. The closure is a temporary of
  // this full expression, so it lasts until block_on has returned.
  rt.block_on([&]() -> asio::awaitable<void> {
    worker = std::this_thread::get_id();
    value = co_await run_blocking([&] {
      pool = std::this_thread::get_id();
      return 42;
    });
  }());
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker, pool);
}

// Linux lists each thread of the process as one entry of this folder.
std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

TEST(Runtime, TheBlockingPoolStartsItsThreadsAtItsFirstJob) {
  const std::size_t before = thread_count();
  Runtime rt(1, 3);
  rt.block_on([]() -> asio::awaitable<void> { co_return; }());
  // The one worker is running already; the three pool threads join it at the first job, which
  // makes before + 4.
  EXPECT_EQ(thread_count(), before + 1);
  rt.block_on([]() -> asio::awaitable<void> { co_await run_blocking([] {}); }());
  EXPECT_EQ(thread_count(), before + 4);
}

TEST(Runtime, ExceptionsCrossBackToTheCaller) {
  Runtime rt(1, 1);
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
    co_await run_blocking([] { throw std::runtime_error("boom"); });
  }()),
               std::runtime_error);
}

TEST(Runtime, BlockingJobsOwningMemoryAreDestroyedOnce) {
  Runtime rt(1, 1);
  // A hundred characters do not fit a string's inline buffer, so each copy owns heap memory and a
  // second destruction would free it twice.
  const std::string text(100, 'x');
  std::string result;
  rt.block_on([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto job = [text] { return text + "y"; };
      result = co_await run_blocking(std::move(job));
    }
  }());
  EXPECT_EQ(result.size(), 101u);
}

}  // namespace
}  // namespace varno
