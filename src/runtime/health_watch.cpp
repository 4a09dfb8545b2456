#include "runtime/health_watch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "base/runtime.h"
#include "platform/os_error.h"
#include "runtime/local_http.h"
#include "runtime/runtime_manager.h"

namespace varno {
namespace {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<HealthCheck> check(const std::string& url, const std::string& api_key,
                                   std::chrono::milliseconds limit) {
  auto job = [url, api_key, limit] { return check_health_once(url, api_key, limit); };
  co_return co_await run_blocking(std::move(job));
}

// The calls that take the child lock, as jobs for the blocking pool. They hold a plain pointer (the
// watch keeps the manager alive while it awaits them), so a temporary of theirs in a co_await
// expression has nothing to destroy (see `run_blocking`).
struct EndNoticeJob {
  RuntimeManager* runtime;
  std::uint16_t port;
  UniqueFd operator()() const { return runtime->server_end_notice(port); }
};
struct CollectJob {
  RuntimeManager* runtime;
  std::uint16_t port;
  bool operator()() const { return runtime->collect_ended_server(port); }
};

// The end of the watched run's process, as its end notice tells it (never, when there is none), and
// its collection by the manager once it has ended. The notice never carries data: it becomes readable
// (end of file) when the process ends.
class RunEnd {
 public:
  RunEnd(const asio::any_io_executor& ex, UniqueFd notice, std::shared_ptr<RuntimeManager> runtime,
         std::uint16_t port)
      : runtime_(std::move(runtime)), port_(port) {
    if (notice.valid()) end_.emplace(ex, notice.release());
  }

  // True once the manager has collected the ended process.
  bool collected() const { return collected_; }
  // Waits `d`, or less when the process ends first; an end seen during this wait is collected at once.
  // True when it was collected.
  asio::awaitable<bool> pause(std::chrono::milliseconds d) {
    if (!end_ || seen_) {
      co_await varno::pause(d);
      co_return false;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    const auto first = co_await (
        timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
        end_->async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable)));
    if (first.index() != 1) co_return false;
    seen_ = true;
    co_return co_await collect();
  }
  // Waits for the end without a limit (at once when there is no notice or the end was seen) and has
  // it collected. True when it was.
  asio::awaitable<bool> collect_at_end() {
    if (end_ && !seen_) {
      co_await end_->async_wait(asio::posix::stream_descriptor::wait_read,
                                asio::as_tuple(asio::use_awaitable));
      seen_ = true;
    }
    co_return co_await collect();
  }

 private:
  asio::awaitable<bool> collect() {
    collected_ = co_await run_blocking(CollectJob{runtime_.get(), port_});
    co_return collected_;
  }

  std::shared_ptr<RuntimeManager> runtime_;
  std::uint16_t port_;
  std::optional<asio::posix::stream_descriptor> end_;
  bool seen_ = false;
  bool collected_ = false;
};

// The status message of a failed run: `prefix` and the log tail, unless its last check could not be made
// for want of descriptors (`shortage`), which the message then names.
std::string failure_message(const char* prefix, int shortage, const std::string& log_tail) {
  if (shortage == 0) return prefix + log_tail;
  return "health check failed: " + platform::system_text(shortage) + ". llama-server log tail:\n" + log_tail;
}

// Waits for the end of a failed run's process and has it reaped.
asio::awaitable<void> reap_when_ended(RunEnd end) {
  co_await end.collect_at_end();
}

}  // namespace

HealthCheck check_health_once(const std::string& url, const std::string& api_key,
                              std::chrono::milliseconds limit) {
  try {
    LocalHttpClient client(api_key);
    const auto answer = client.get(url, limit);
    return {answer && answer->status >= 200 && answer->status <= 299, client.descriptor_shortage()};
  } catch (const std::exception&) {
    return {};
  }
}

void spawn_runtime_health_task(Runtime& tasks, std::shared_ptr<RuntimeManager> runtime, std::uint16_t port) {
  tasks.spawn(wait_for_runtime_health(std::move(runtime), port));
}

asio::awaitable<void> wait_for_runtime_health(std::shared_ptr<RuntimeManager> runtime, std::uint16_t port) {
  const HealthTimings t = runtime->health_timings();
  std::string api_key;
  if (const RuntimeStatus run = runtime->runtime_status_snapshot(); run.port == port) api_key = run.api_key;
  UniqueFd notice = co_await run_blocking(EndNoticeJob{runtime.get(), port});
  RunEnd end(co_await asio::this_coro::executor, std::move(notice), runtime, port);
  // A server whose process ends while it starts fails at once. An ended process that is not the
  // recorded run's any more (stopped, replaced) changes nothing: the attempts go on as before.
  bool gone = co_await end.pause(t.first_wait);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";

  bool healthy = false;
  int shortage = 0;  // the last failed check's want of descriptors
  for (unsigned attempt = 0; !gone && attempt < t.startup_attempts; ++attempt) {
    const HealthCheck result = co_await check(url, api_key, t.check_limit);
    if (result.healthy) {
      runtime->mark_runtime_ready(port);
      healthy = true;
      break;
    }
    shortage = result.descriptor_shortage;
    gone = co_await end.pause(t.retry_pause);
  }
  if (!healthy) {
    // A process that ended failed by itself, whatever its last check met.
    if (end.collected()) shortage = 0;
    runtime->mark_runtime_failed(
        port, failure_message(kHealthTimeoutPrefix, shortage, runtime->runtime_log_tail()));
  } else {
    unsigned misses = 0;
    while (true) {
      // A process that ended is reaped at once; the checks still decide when the run has failed.
      co_await end.pause(t.check_period);
      if (runtime->runtime_status_snapshot().port != port) co_return;  // its stop reaped it
      const HealthCheck result = co_await check(url, api_key, t.check_limit);
      if (result.healthy) {
        misses = 0;
        continue;
      }
      if (++misses >= t.misses_to_fail) {
        const int shortage = end.collected() ? 0 : result.descriptor_shortage;
        runtime->mark_runtime_failed(port,
                                     failure_message(kExitedPrefix, shortage, runtime->runtime_log_tail()));
        break;
      }
    }
  }
  // A failed run's server may still run, or have ended without being collected yet: a task of its own
  // has it reaped once it ends.
  if (!end.collected()) spawn_on(co_await asio::this_coro::executor, reap_when_ended(std::move(end)));
}

}  // namespace varno
