// The asynchronous runtime: one io_context run by one worker thread per processor, and a pool of
// blocking threads for long file work (hashing, relocation, adoption, the code tool's process).
//
// Tasks are C++20 coroutines (`asio::awaitable`). Code on a worker thread reaches its runtime through
// `Runtime::current()`; `run_blocking` moves a function to the blocking pool and resumes the awaiting
// coroutine on its own executor when it is done. A Runtime is safe to use from any thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace varno {

namespace asio = boost::asio;

// The processors this process may run on (its affinity), which is what "one worker per processor"
// means under a CPU limit; the machine's count otherwise.
unsigned usable_processors();

class Runtime {
 public:
  // `workers` 0 means one per logical processor this process may use.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 16);
  ~Runtime();  // Stops the io_context and joins every thread; tasks still on it are dropped.
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  // Made at its first use: a start that never blocks on file work creates none of its threads, and
  // the API answers sooner (each thread costs a start about half a millisecond here).
  asio::thread_pool& blocking_pool();
  // How many jobs `run_blocking` has sent to the blocking pool so far, so a test can tell that a call
  // stayed where it was made.
  std::uint64_t blocking_jobs_sent() const { return blocking_jobs_sent_.load(std::memory_order_relaxed); }

  // Starts the worker threads. Returns at once.
  void start();
  // Starts the workers (if not started) and blocks the calling thread until `task` completes;
  // rethrows what the task threw.
  void block_on(asio::awaitable<void> task);
  // Stops the io_context: every task is dropped at its next suspension.
  void stop();

  // Detached task on the workers; an exception that escapes it is logged under "varno".
  void spawn(asio::awaitable<void> task);

  // The runtime whose worker or blocking thread calls this. Requires: called on such a thread.
  static Runtime& current();
  // The same, or nullptr on a thread of no runtime.
  static Runtime* try_current();

  // Called by run_blocking for each job it sends (blocking_jobs_sent).
  void count_blocking_job() { blocking_jobs_sent_.fetch_add(1, std::memory_order_relaxed); }

  // Marks the calling thread as belonging to `rt` for the scope's lifetime.
  class Scope {
   public:
    explicit Scope(Runtime* rt);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Runtime* previous_;
  };

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  unsigned blocking_threads_;
  std::once_flag blocking_made_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::atomic<std::uint64_t> blocking_jobs_sent_{0};
  std::vector<std::thread> threads_;
  unsigned workers_;
};

// Detached task on `ex` (a runtime's or another event loop's); an exception that escapes it is logged
// under "varno" as "<what> failed: <text>".
void spawn_on(const asio::any_io_executor& ex, asio::awaitable<void> task, const char* what = "task");

namespace detail {

// GCC 12 destroys a lambda's captures twice when the lambda is itself a coroutine or is passed by value
// into one. So the job lives on the heap and the parts below are named types holding plain pointers.
template <typename Fn>
struct BlockingJob {
  Fn fn;
};

// Where the pool thread leaves the job's result for the awaiting coroutine, which owns it.
template <typename R>
struct BlockingResult {
  std::optional<R> value;
  R take() { return std::move(*value); }
};
template <>
struct BlockingResult<void> {
  void take() {}
};

// Resumes the awaiting coroutine on its own executor. It carries the work guard that kept that executor's
// context alive, so the pool thread holds no reference to the context once it has posted this: the context
// may end as soon as the coroutine has resumed.
template <typename Handler>
struct ResumeAwaiting {
  Handler handler;
  std::exception_ptr error;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
  void operator()() {
    auto keep = std::move(work);
    std::move(handler)(error);
  }
};

template <typename R, typename Job, typename Handler>
struct RunOnPool {
  Job* job;
  BlockingResult<R>* result;
  Runtime* rt;
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
  void operator()() {
    std::exception_ptr error;
    {
      Runtime::Scope scope(rt);
      try {
        if constexpr (std::is_void_v<R>) {
          job->fn();
        } else {
          result->value.emplace(job->fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
    }
    auto ex = work.get_executor();
    asio::post(ex, ResumeAwaiting<Handler>{std::move(handler), error, std::move(work)});
  }
};

template <typename R, typename Job>
struct StartOnPool {
  Job* job;
  BlockingResult<R>* result;
  Runtime* rt;
  template <typename Handler>
  void operator()(Handler handler) const {
    rt->count_blocking_job();
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(rt->blocking_pool(),
               RunOnPool<R, Job, Handler>{job, result, rt, std::move(handler), std::move(work)});
  }
};

template <typename R, typename Job>
asio::awaitable<R> await_blocking_job(Job* raw, Runtime* rt) {
  std::unique_ptr<Job> job(raw);
  BlockingResult<R> result;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      StartOnPool<R, Job>{job.get(), &result, rt}, asio::use_awaitable);
  co_return result.take();
}

}  // namespace detail

// Runs `fn` on the current runtime's blocking pool; the result (or exception) comes back to the caller.
// Pass a named function object (`co_await run_blocking(std::move(job))`) when it captures anything with a
// destructor: GCC 12 destroys a lambda temporary created inside a co_await expression twice.
template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn>> run_blocking(Fn fn) {
  using R = std::invoke_result_t<Fn>;
  return detail::await_blocking_job<R>(new detail::BlockingJob<Fn>{std::move(fn)}, &Runtime::current());
}

}  // namespace varno
