#include "runtime/health_watch.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.h"
#include "runtime/local_http.h"
#include "runtime/runtime_manager.h"

namespace varno {
namespace {

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> check(const std::string& url, const std::string& api_key,
                            std::chrono::milliseconds limit) {
  auto job = [url, api_key, limit] { return check_health_once(url, api_key, limit); };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace

bool check_health_once(const std::string& url, const std::string& api_key, std::chrono::milliseconds limit) {
  try {
    LocalHttpClient client(api_key);
    const auto answer = client.get(url, limit);
    return answer && answer->status >= 200 && answer->status <= 299;
  } catch (const std::exception&) {
    return false;
  }
}

void spawn_runtime_health_task(std::shared_ptr<RuntimeManager> runtime, std::uint16_t port) {
  Runtime::current().spawn(wait_for_runtime_health(std::move(runtime), port));
}

asio::awaitable<void> wait_for_runtime_health(std::shared_ptr<RuntimeManager> runtime, std::uint16_t port) {
  const HealthTimings t = runtime->health_timings();
  std::string api_key;
  if (const RuntimeStatus run = runtime->runtime_status_snapshot(); run.port == port) api_key = run.api_key;
  co_await pause(t.first_wait);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";

  bool healthy = false;
  for (unsigned attempt = 0; attempt < t.startup_attempts; ++attempt) {
    if (co_await check(url, api_key, t.check_limit)) {
      runtime->mark_runtime_ready(port);
      healthy = true;
      break;
    }
    co_await pause(t.retry_pause);
  }
  if (!healthy) {
    runtime->mark_runtime_failed(port, kHealthTimeoutPrefix + runtime->runtime_log_tail());
    co_return;
  }

  unsigned misses = 0;
  while (true) {
    co_await pause(t.check_period);
    if (runtime->runtime_status_snapshot().port != port) co_return;
    if (co_await check(url, api_key, t.check_limit)) {
      misses = 0;
      continue;
    }
    if (++misses >= t.misses_to_fail) {
      runtime->mark_runtime_failed(port, kExitedPrefix + runtime->runtime_log_tail());
      co_return;
    }
  }
}

}  // namespace varno
