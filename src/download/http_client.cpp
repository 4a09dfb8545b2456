/*
 * Performs one blocking GET per call through libcurl and streams the answer into the caller's
 * FetchSink. fetch() keeps a Transfer on its stack and gives its address to three callbacks:
 * on_header collects the current header block, on_write reports the head once and then the body,
 * and on_progress watches for idleness and asks the sink whether to go on. What the sink throws is
 * stored in the Transfer and rethrown after curl has returned. Transfer failures come back as text
 * in the FetchResult.
 */
#include "download/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace varno {
namespace {

std::once_flag curl_init_once;
// Kept because call_once does not run again after a failed initialisation: each later client must
// see the same result and throw too.
CURLcode curl_init_result = CURLE_OK;

// Folds ASCII letters only, whatever the locale. Header names have no fixed case, and HTTP/2 sends
// them in lower case.
bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string_view trim_header_value(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) {
    v.remove_suffix(1);
  }
  return v;
}

// State of one transfer, shared with curl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  FetchSink* sink = nullptr;
  FetchResult result;
  std::exception_ptr failure;  // thrown by the sink
  // The header block being received (each redirect has its own).
  long block_status = 0;
  bool block_complete = false;
  bool block_has_location = false;
  std::optional<std::string> content_range;
  // The idle time-out: the last moment the received count grew.
  std::chrono::steady_clock::duration idle_limit{};
  // Starts when the Transfer is created, so time spent connecting or waiting for the first byte
  // counts as idle too.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_received = 0;
  bool idle_expired = false;

  bool deliver_head() {
    // Set before the sink is called, so the head is reported at most once even when on_head
    // throws.
    result.answered = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return sink->on_head(ResponseHead{code != 0 ? code : block_status, content_range});
  }

  // Runs a sink call; false when it asked to stop or threw.
  template <class Fn>
  bool guarded(Fn&& fn) {
    // An exception must not unwind through curl's C frames, so it is stored here. A refusal sets
    // `stopped` instead, which lets fetch() return normally for the one and rethrow for the other.
    try {
      if (fn()) return true;
      result.stopped = true;
    } catch (...) {
      failure = std::current_exception();
    }
    return false;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // A status line opens a new block and clears what the previous one left, so the Content-Range of
  // a redirect cannot be reported with the final answer.
  if (line.starts_with("HTTP/")) {
    t->block_status = 0;
    t->block_complete = false;
    t->block_has_location = false;
    t->content_range.reset();
    const auto space = line.find(' ');
    // Reads the three characters after the first space: "HTTP/1.1 206 Partial Content" gives 206.
    // Without a space the status stays 0.
    if (space != std::string_view::npos)
      t->block_status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
  } else if (line == "\r\n" || line == "\n") {
    t->block_complete = true;
  } else if (starts_with_ignore_case(line, "content-range:")) {
    // The name with its colon is 14 characters long. "Content-Range: bytes 5-9/10" with its line
    // end is stored as "bytes 5-9/10".
    t->content_range = std::string(trim_header_value(line.substr(14)));
  } else if (starts_with_ignore_case(line, "location:")) {
    t->block_has_location = true;
  }
  // curl takes any other count as an error and ends the transfer.
  return size * count;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // curl does not pass on the body of a redirect it follows, so the first bytes to arrive here
  // belong to the final answer, and its head is complete by then.
  if (!t->result.answered && !t->guarded([&] { return t->deliver_head(); })) return CURL_WRITEFUNC_ERROR;
  if (!t->guarded([&] { return t->sink->on_body(std::string_view(data, n)); })) return CURL_WRITEFUNC_ERROR;
  return n;
}

// curl calls this about once a second even when nothing arrives, which is what lets a silent
// connection be noticed. With a limit of 30 s, a count that stays at 4096 for 30 s sets
// idle_expired, and the 1 returned makes curl abort.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (received != t->last_received) {
    t->last_received = received;
    t->last_activity = now;
  } else if (now - t->last_activity >= t->idle_limit) {
    t->idle_expired = true;
    return 1;
  }
  return t->guarded([&] { return t->sink->keep_going(); }) ? 0 : 1;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string environment_no_proxy() {
  std::string list = "127.0.0.1,localhost,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      // curl takes "*" as a wildcard only when it is the whole list, so nothing may be appended to
      // it.
      if (std::string_view(value) == "*") return "*";
      return std::string(value) + "," + list;
    }
  }
  return list;
}

}  // namespace

HttpClient::HttpClient(HttpClientSettings settings) : settings_(std::move(settings)) {
  std::call_once(curl_init_once, [] { curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (curl_init_result != CURLE_OK) {
    throw Error(std::string("failed to build the download HTTP client: ") +
                curl_easy_strerror(curl_init_result));
  }
  // A throwaway handle, made so that a failure shows when the client is built and not at the first
  // download.
  std::unique_ptr<CURL, EasyDeleter> probe(curl_easy_init());
  if (!probe) throw Error("failed to build the download HTTP client");
  no_proxy_ = environment_no_proxy();
}

FetchResult HttpClient::get(const std::string& url, std::uint64_t range_from, FetchSink& sink) const {
  // An offset of 0 sends no Range header and asks for the whole file; 500 gives "500-", from byte
  // 500 to the end.
  return fetch(url, range_from != 0 ? std::to_string(range_from) + "-" : std::string(), sink);
}

FetchResult HttpClient::get_range(const std::string& url, std::uint64_t range_from, std::uint64_t range_last,
                                  FetchSink& sink) const {
  // Both ends are inclusive: 0 and 99 give "0-99", which is 100 bytes.
  return fetch(url, std::to_string(range_from) + "-" + std::to_string(range_last), sink);
}

FetchResult HttpClient::fetch(const std::string& url, const std::string& range_spec, FetchSink& sink) const {
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) throw Error("cannot create a transfer handle");
  Transfer t;
  t.curl = curl.get();
  t.sink = &sink;
  t.idle_limit = settings_.idle_timeout;
  char error_text[CURL_ERROR_SIZE] = {};

  // curl keeps only the pointer to this list, so it must live until curl_easy_perform has
  // returned.
  std::unique_ptr<curl_slist, ListDeleter> headers;
  if (!range_spec.empty()) {
    const std::string range = "Range: bytes=" + range_spec;
    headers.reset(curl_slist_append(nullptr, range.c_str()));
    if (!headers) throw Error("cannot build the request headers");
  }

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Keeps curl from using signals for time-outs, which does not work in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, settings_.max_redirects);
  // The first list covers the given URL and the second the redirect targets, so a redirect cannot
  // lead to another scheme such as file:.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy_.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 1L << 20);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  // Checked before `rc`: after a callback has ended the transfer, curl's code says only that it
  // was aborted, not why.
  if (t.failure) std::rethrow_exception(t.failure);
  if (t.result.stopped) return t.result;
  // CURLOPT_FAILONERROR is not set, so a 404 or 500 also ends here as a normal answer, and the
  // sink has to judge the status.
  if (rc == CURLE_OK) {
    // An answer with an empty body never reaches on_write, so its head is delivered now.
    if (!t.result.answered) t.guarded([&] { return t.deliver_head(); });
    if (t.failure) std::rethrow_exception(t.failure);
    return t.result;
  }
  // The final answer's header block arrived before the failure (a body that broke off, an idle
  // time-out in the body): the sink learns of the answer first.
  const bool redirect = t.block_status >= 300 && t.block_status < 400 && t.block_has_location;
  // Interim 1xx answers and redirects with a Location are not final and are not reported. A 206
  // whose connection broke before the first body byte is: the sink gets the 206, then the caller
  // gets the error text.
  if (!t.result.answered && t.block_complete && t.block_status >= 200 && !redirect) {
    t.guarded([&] { return t.deliver_head(); });
    if (t.failure) std::rethrow_exception(t.failure);
    if (t.result.stopped) return t.result;
  }
  // Comes before curl's own text, which would report only an abort by a callback.
  if (t.idle_expired) {
    t.result.error =
        "no data received for " + std::to_string(settings_.idle_timeout.count()) + " s (idle time-out)";
    return t.result;
  }
  t.result.error = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
  return t.result;
}

}  // namespace varno
