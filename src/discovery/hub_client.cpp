/*
 * Fetches hub addresses into memory while the awaiting coroutine stays suspended. `HubClient::get`
 * packs the address, the limits and a shared flag into a `FetchJob`; `run_blocking` runs it, a
 * `BodySink` gathers the body, and the result returns as a `HubOutcome`. Exceptions from the
 * transfer become error text in that outcome. Fetching writes no log rows: the caller picks the
 * matching log function afterwards.
 */
#include "discovery/hub_client.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <utility>

#include "base/runtime.h"
#include "db/net_log.h"
#include "discovery/hub_urls.h"

namespace varno {
namespace {

HttpClientSettings discovery_settings() {
  HttpClientSettings s;
  s.user_agent = "Varno-discovery/1.0";
  s.connect_timeout = std::chrono::seconds(15);
  s.idle_timeout = std::chrono::seconds(30);
  s.max_redirects = 10;
  return s;
}

// Collects one answer's body up to a bound; stops when the awaiting task is gone.
class BodySink : public FetchSink {
 public:
  BodySink(std::uint64_t max_body, std::shared_ptr<const std::atomic<bool>> abandoned)
      : max_body_(max_body), abandoned_(std::move(abandoned)) {}

  bool on_head(const ResponseHead& head) override {
    status = head.status;
    return true;
  }
  bool on_body(std::string_view piece) override {
    // The body never grows past `max_body_`, so this cannot wrap. A piece that exactly fills the
    // room also ends the transfer: with a bound of 10 and 8 bytes held, a 2-byte piece sets `full`
    // just as a 5-byte one does.
    const std::uint64_t room = max_body_ - body.size();
    if (piece.size() >= room) {
      body.append(piece.substr(0, static_cast<std::size_t>(room)));
      full = true;
      return false;
    }
    body.append(piece);
    return true;
  }
  bool keep_going() override { return !abandoned_->load(); }

  long status = 0;
  std::string body;
  bool full = false;

 private:
  std::uint64_t max_body_;
  std::shared_ptr<const std::atomic<bool>> abandoned_;
};

// The blocking transfer, as a named function object for run_blocking.
struct FetchJob {
  std::shared_ptr<const HttpClient> http;
  std::string url;
  std::uint64_t max_body;
  std::optional<std::uint64_t> range_size;
  std::shared_ptr<const std::atomic<bool>> abandoned;

  HubOutcome operator()() const {
    HubOutcome out;
    BodySink sink(max_body, abandoned);
    FetchResult r;
    try {
      // The range's last byte is inclusive, so a size of 4096 asks for bytes 0 to 4095. The size
      // must be at least 1, since 0 - 1 would wrap.
      r = range_size ? http->get_range(url, 0, *range_size - 1, sink) : http->get(url, 0, sink);
    } catch (const std::exception& e) {
      out.error = e.what();
      return out;
    }
    out.sent = r.answered;
    if (!r.answered) {
      out.error = r.error.value_or("no answer");
      return out;
    }
    // A stop counts as success only when the sink was full. Otherwise `sent` stays true with no
    // answer set, which is how callers tell a broken body from a request that got no answer.
    if (r.error || (r.stopped && !sink.full)) {
      out.error = r.error.value_or("transfer abandoned");
      return out;
    }
    out.answer = HubAnswer{sink.status, std::move(sink.body)};
    return out;
  }
};

// Marks the transfer abandoned when the awaiting frame goes away, also when it is dropped mid-wait.
struct AbandonOnExit {
  // Shared with the job, which may still be running after the awaiting frame is destroyed. On a
  // normal return the job has already ended and the store changes nothing.
  std::shared_ptr<std::atomic<bool>> flag;
  ~AbandonOnExit() { flag->store(true); }
};

// A status outside 16 bits is logged as none instead of wrapping: 65536 would otherwise become 0.
std::optional<std::uint16_t> stored_status(long status) {
  if (status < 0 || status > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(status);
}

}  // namespace

std::string hub_base_url() {
  const char* value = std::getenv("VARNO_HUB_BASE_URL");
  std::string base =
      (value != nullptr && *value != '\0') ? std::string(value) : std::string(kDefaultHubBaseUrl);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

HubClient::HubClient(std::string base_url) : base_url_(std::move(base_url)) {
  // Checked first, so a malformed address fails at construction and not at the first request.
  check_hub_base_url(base_url_);
  http_ = std::make_shared<const HttpClient>(discovery_settings());
}

boost::asio::awaitable<HubOutcome> HubClient::get(std::string url, std::uint64_t max_body,
                                                  std::optional<std::uint64_t> range_size) const {
  AbandonOnExit guard{std::make_shared<std::atomic<bool>>(false)};
  FetchJob job{http_, std::move(url), max_body, range_size, guard.flag};
  co_return co_await run_blocking(std::move(job));
}

void log_hub_failure(const std::shared_ptr<Database>& db, const std::string& url, const std::string& error) {
  insert_net_log(db, "GET", url, "catalog", 0, 0, std::nullopt, "failed: " + error);
}

void log_hub_answer(const std::shared_ptr<Database>& db, const std::string& url, long status,
                    std::uint64_t bytes_in) {
  insert_net_log(db, "GET", url, "catalog", 0, bytes_in, stored_status(status), std::nullopt);
}

}  // namespace varno
