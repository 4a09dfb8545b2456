/*
 * Runs one blocking GET per call and feeds the answer to a `FetchSink` piece by piece. `get` and
 * `get_range` only build the range text; `fetch` sets up a handle and a `Transfer` on its stack,
 * and libcurl's callbacks work on that `Transfer` while `curl_easy_perform` runs. The callbacks
 * note why a transfer must end, and `fetch` reads those notes before libcurl's own code: first a
 * sink's exception, then a stop, then success or failure.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <exception>

#include "base/error.h"
#include "net/easy_handle.h"
#include "net/header_line.h"

namespace varno {
namespace {

// State of one transfer, shared with curl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  FetchSink* sink = nullptr;
  FetchResult result;
  std::exception_ptr failure;  // thrown by the sink
  // The header block being received (each redirect has its own).
  net::HeadReader head;
  // The idle time-out: the last moment the received count grew.
  std::chrono::steady_clock::duration idle_limit{};
  // Starts with the object, so the time spent connecting counts towards the idle limit too.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_received = 0;
  bool idle_expired = false;

  bool deliver_head() {
    // Set before the sink is called, so a head that throws or asks to stop is not delivered a
    // second time.
    result.answered = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return sink->on_head(ResponseHead{code != 0 ? code : head.status(), content_range()});
  }

  std::optional<std::string> content_range() const {
    const auto value = head.field("content-range");
    if (!value) return std::nullopt;
    return std::string(*value);
  }

  // Runs a sink call; false when it asked to stop or threw.
  template <class Fn>
  bool guarded(Fn&& fn) {
    // An exception must not unwind through libcurl's C frames, so it is parked here and `fetch`
    // rethrows it once libcurl has returned.
    try {
      if (fn()) return true;
      result.stopped = true;
    } catch (...) {
      failure = std::current_exception();
    }
    return false;
  }
};

// Only parses: a redirect's headers pass through here as well, so the sink hears of a head no
// earlier than the first body piece. Returning less than the full length would make libcurl abort.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->head.read(std::string_view(data, size * count));
  return size * count;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->result.answered && !t->guarded([&] { return t->deliver_head(); })) return CURL_WRITEFUNC_ERROR;
  if (!t->guarded([&] { return t->sink->on_body(std::string_view(data, n)); })) return CURL_WRITEFUNC_ERROR;
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  // Any change counts as activity, also a count that starts again lower. With a limit of 60 s and
  // the last change at second 100, a call at 159 goes on and one at 160 ends the transfer.
  if (received != t->last_received) {
    t->last_received = received;
    t->last_activity = now;
  } else if (now - t->last_activity >= t->idle_limit) {
    t->idle_expired = true;
    return 1;
  }
  return t->guarded([&] { return t->sink->keep_going(); }) ? 0 : 1;
}

}  // namespace

HttpClient::HttpClient(HttpClientSettings settings)
    : settings_(std::move(settings)), proxy_(net::ProxyRule::from_environment()) {
  if (const CURLcode init = net::init_curl(); init != CURLE_OK) {
    throw Error(std::string("failed to build the download HTTP client: ") + curl_easy_strerror(init));
  }
  // A trial handle, dropped at once, so that a libcurl that cannot make one shows up here and not
  // at the first download.
  if (!net::EasyHandle()) throw Error("failed to build the download HTTP client");
}

FetchResult HttpClient::get(const std::string& url, std::uint64_t range_from, FetchSink& sink) const {
  // 500 gives "500-"; 0 gives an empty text, for which `fetch` sends no Range header.
  return fetch(url, range_from != 0 ? std::to_string(range_from) + "-" : std::string(), sink);
}

FetchResult HttpClient::get_range(const std::string& url, std::uint64_t range_from, std::uint64_t range_last,
                                  FetchSink& sink) const {
  return fetch(url, std::to_string(range_from) + "-" + std::to_string(range_last), sink);
}

FetchResult HttpClient::fetch(const std::string& url, const std::string& range_spec, FetchSink& sink) const {
  net::EasyHandle curl;
  if (!curl) throw Error("cannot create a transfer handle");
  Transfer t;
  t.curl = curl.get();
  t.sink = &sink;
  t.idle_limit = settings_.idle_timeout;
  // Zeroed so that it reads as empty text when libcurl fails without writing a message.
  char error_text[CURL_ERROR_SIZE] = {};

  net::HeaderList headers;
  if (!range_spec.empty() && !headers.append("Range: bytes=" + range_spec)) {
    throw Error("cannot build the request headers");
  }

  CURL* c = curl.get();
  net::set_common_options(c, proxy_, {.connect = settings_.connect_timeout});
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, settings_.max_redirects);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps a redirect from leading to another scheme, such as file or ftp.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 1L << 20);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  // libcurl keeps the pointer and does not copy the list, so `headers` must live until the
  // transfer is over.
  if (!headers.empty()) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this line neither the idle time-out nor
  // `keep_going` would work.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  net::DescriptorWatch descriptors(c);  // written to by the transfer's callbacks

  const CURLcode rc = curl_easy_perform(c);
  // A callback that ends the transfer also makes `rc` an error, so the sink's exception and its
  // stop are looked at before `rc`.
  if (t.failure) std::rethrow_exception(t.failure);
  if (t.result.stopped) return t.result;
  if (rc == CURLE_OK) {
    // An answer without a body never reaches `on_write`, so its head is delivered here.
    if (!t.result.answered) t.guarded([&] { return t.deliver_head(); });
    if (t.failure) std::rethrow_exception(t.failure);
    return t.result;
  }
  // The final answer's header block arrived before the failure (a body that broke off, an idle
  // time-out in the body): the sink learns of the answer first.
  const long block_status = t.head.status();
  // A 302 with a Location, left over when the redirect limit is hit, is not a final answer; a 304
  // without one is.
  const bool redirect = block_status >= 300 && block_status < 400 && t.head.field("location").has_value();
  if (!t.result.answered && t.head.complete() && block_status >= 200 && !redirect) {
    t.guarded([&] { return t.deliver_head(); });
    if (t.failure) std::rethrow_exception(t.failure);
    if (t.result.stopped) return t.result;
  }
  // Comes before `failure_text`, since `rc` would only say that a callback aborted the transfer.
  if (t.idle_expired) {
    t.result.error =
        "no data received for " + std::to_string(settings_.idle_timeout.count()) + " s (idle time-out)";
    return t.result;
  }
  t.result.error = net::failure_text(rc, error_text, descriptors);
  return t.result;
}

}  // namespace varno
