/*
 * Runs coroutines on worker threads that share one io_context, with a separate pool for blocking
 * jobs. block_on and spawn queue tasks on the context, start launches the workers that run them,
 * and stop ends their loops. A thread-local pointer ties a thread to its runtime: workers set it
 * once, Scope sets it and puts the old value back.
 */
#include "base/runtime.h"

#include <sched.h>

#include <boost/asio/post.hpp>
#include <exception>
#include <future>

#include "base/log.h"

namespace varno {
namespace {
thread_local Runtime* current_runtime = nullptr;

}  // namespace

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(io_.get_executor()),
      blocking_threads_(blocking_threads),
      workers_(workers != 0 ? workers : usable_processors()) {}

Runtime::~Runtime() {
  // Must come before the joins: the work guard otherwise keeps io_.run() from returning. The pool
  // is joined while io_ still exists, because its jobs post their results there.
  stop();
  for (auto& t : threads_) t.join();
  if (blocking_) {
    blocking_->stop();
    blocking_->join();
  }
}

asio::thread_pool& Runtime::blocking_pool() {
  std::call_once(blocking_made_,
                 [this] { blocking_ = std::make_unique<asio::thread_pool>(blocking_threads_); });
  return *blocking_;
}

void Runtime::start() {
  // threads_ is never emptied before destruction, so a repeated start does nothing.
  if (!threads_.empty()) return;
  threads_.reserve(workers_);
  for (unsigned i = 0; i < workers_; ++i) {
    threads_.emplace_back([this] {
      current_runtime = this;
      io_.run();
    });
  }
}

void Runtime::block_on(asio::awaitable<void> task) {
  start();
  std::promise<void> done;
  auto finished = done.get_future();
  // `done` can be captured by reference because get() below keeps this frame alive until the
  // handler has set it.
  asio::co_spawn(io_, std::move(task), [&done](std::exception_ptr e) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value();
    }
  });
  finished.get();
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
}

void Runtime::spawn(asio::awaitable<void> task) {
  spawn_on(io_.get_executor(), std::move(task));
}

void spawn_on(const asio::any_io_executor& ex, asio::awaitable<void> task, const char* what) {
  // Only the pointer `what` is kept, so its text must outlive the task, as a string literal does.
  asio::co_spawn(ex, std::move(task), [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logger("varno")->error("{} failed: {}", what, ex.what());
    } catch (...) {
      logger("varno")->error("{} failed", what);
    }
  });
}

Runtime::Scope::Scope(Runtime* rt) : previous_(current_runtime) {
  current_runtime = rt;
}
Runtime::Scope::~Scope() {
  current_runtime = previous_;
}

Runtime* Runtime::try_current() {
  return current_runtime;
}

Runtime& Runtime::current() {
  if (current_runtime == nullptr) std::terminate();
  return *current_runtime;
}

}  // namespace varno
