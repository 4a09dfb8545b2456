#include "runtime/health_watch.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.h"
#include "net/async_transfer.h"
#include "net/easy_handle.h"
#include "net/transfer_options.h"
#include "runtime/local_http.h"
#include "runtime/runtime_manager.h"

namespace varno {
namespace {

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

struct BlockingCheck {
  std::string url;
  std::chrono::milliseconds limit;
  bool operator()() const { return check_health_once(url, limit); }
};

size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// The watch's checks, one after another on the watch's own coroutine: each a new client (an easy handle)
// whose transfer runs in a multi handle of the watch's, waited on by the reactor, so no thread blocks
// and none is woken but the one running the watch (a check on the blocking pool cost two thread
// switches more than the check itself). Each check connects anew and closes its connection when done:
// the server's worker polls an idle kept connection every 10 ms.
class Checker {
 public:
  explicit Checker(std::string url) : url_(std::move(url)) {}

  asio::awaitable<bool> check(std::chrono::milliseconds limit) {
    net::EasyHandle easy;
    if (!multi_ || !easy) co_return co_await run_blocking(BlockingCheck{url_, limit});
    CURL* c = easy.get();
    const long limit_ms = std::max<long>(1, static_cast<long>(limit.count()));
    net::set_common_options(c, net::ProxyRule::none(),
                            {.connect = std::chrono::milliseconds(std::min<long>(limit_ms, 5000)),
                             .total = std::chrono::milliseconds(limit_ms)});
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    CURLcode rc = CURLE_OK;
    try {
      net::AsyncTransfer transfer(co_await asio::this_coro::executor, multi_, c);
      while (!transfer.done()) co_await transfer.step();
      rc = transfer.result();
    } catch (const std::exception&) {
      co_return false;
    }
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    co_return rc == CURLE_OK && status >= 200 && status <= 299;
  }

 private:
  std::string url_;
  net::MultiHandle multi_;
};

}  // namespace

bool check_health_once(const std::string& url, std::chrono::milliseconds limit) {
  try {
    LocalHttpClient client;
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
  co_await pause(t.first_wait);
  Checker checker("http://127.0.0.1:" + std::to_string(port) + "/health");

  bool healthy = false;
  for (unsigned attempt = 0; attempt < t.startup_attempts; ++attempt) {
    if (co_await checker.check(t.check_limit)) {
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
    if (co_await checker.check(t.check_limit)) {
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
