/*
 * Sends the generator's hub requests and builds the addresses they go to. Each awaitable method
 * packs its arguments into a job object that owns them and hands that job to run_blocking, so the
 * libcurl transfer does not hold up the caller's task. The ranged GET goes through the client
 * built in the constructor, while the POST opens its own curl handle. Both throw when the transfer
 * fails, but return an HTTP error status to the caller as an ordinary reply.
 */
#include "orvane/hub_io.h"

#include <curl/curl.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <utility>

#include "base/error.h"
#include "base/runtime.h"
#include "discovery/hub_urls.h"
#include "download/http_status.h"
#include "net/easy_handle.h"
#include "net/transfer_options.h"

namespace orvane {
namespace {

constexpr const char* kUserAgent = "Varno-orvane/1.0";
constexpr long kMaxRedirects = 10;

class WholeBody : public varno::FetchSink {
 public:
  bool on_head(const varno::ResponseHead& head) override {
    status = head.status;
    return status >= 200 && status <= 299;  // an error status needs no body
  }
  bool on_body(std::string_view piece) override {
    body.append(piece);
    return true;
  }
  bool keep_going() override { return true; }

  long status = 0;
  std::string body;
};

struct RangeJob {
  std::shared_ptr<const varno::HttpClient> http;
  std::string url;
  std::uint64_t last;

  HubReply operator()() const {
    WholeBody sink;
    // Both ends of the range count, so last = 7 asks for 8 bytes.
    const auto r = http->get_range(url, 0, last, sink);
    if (!r.answered) throw varno::Error(r.error.value_or("no answer from " + url));
    // A success status with an error or an early stop means the body may be cut short, so it is
    // not returned. The check leaves out error statuses because on_head itself stops those
    // transfers.
    if (sink.status >= 200 && sink.status <= 299 && (r.error || r.stopped)) {
      throw varno::Error(r.error.value_or("transfer of " + url + " broke off"));
    }
    if (sink.status < 200 || sink.status > 299) return HubReply{sink.status, {}};
    return HubReply{sink.status, std::move(sink.body)};
  }
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // libcurl takes a count other than the one it passed in as a write error and ends the transfer.
  return size * n;
}

struct PostJob {
  std::string url;
  std::string body;

  HubReply operator()() const {
    varno::net::EasyHandle handle;
    varno::net::HeaderList headers;
    if (!handle || !headers.append("Content-Type: application/json")) {
      throw varno::Error("could not create an HTTP transfer");
    }
    CURL* h = handle.get();
    HubReply reply;
    char errbuf[CURL_ERROR_SIZE] = {};
    // Loopback addresses never go through a proxy, whatever the environment says.
    varno::net::set_common_options(h, varno::net::ProxyRule::from_environment());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // libcurl keeps this pointer without copying the text, so the body must outlive the transfer;
    // the job owns it.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    if (rc != CURLE_OK) throw varno::Error(varno::net::failure_text(rc, errbuf));
    // Unlike the GET, a POST answered with an error status keeps its body.
    return reply;
  }
};

}  // namespace

HubHttp::HubHttp() {
  varno::HttpClientSettings s;
  s.user_agent = kUserAgent;
  s.max_redirects = kMaxRedirects;
  http_ = std::make_shared<const varno::HttpClient>(s);
}

boost::asio::awaitable<HubReply> HubHttp::get_head(std::string url, std::uint64_t last) const {
  // The job holds its own reference to the client and its own address text, so it does not point
  // back into this object.
  RangeJob job{http_, std::move(url), last};
  co_return co_await varno::run_blocking(std::move(job));
}

boost::asio::awaitable<HubReply> HubHttp::post_json(std::string url, std::string body) const {
  PostJob job{std::move(url), std::move(body)};
  co_return co_await varno::run_blocking(std::move(job));
}

std::string status_text(long status) {
  const auto phrase = varno::http_reason_phrase(status);
  return std::to_string(status) + " " + std::string(phrase ? *phrase : "<unknown status code>");
}

std::string hub_url(const std::string& origin, const std::vector<std::string>& paths) {
  auto parsed = boost::urls::parse_absolute_uri(origin);
  if (!parsed) throw varno::Error("invalid model hub address: " + origin);
  boost::urls::url u(*parsed);
  // Empty segments at the end of the origin are dropped, so a base path written "/base/" or
  // "/base" gives the same result.
  auto segs = u.segments();
  while (!segs.empty() && segs.back().empty()) segs.pop_back();
  for (const auto& path : paths) {
    const auto pieces = varno::safe_segments(path);
    if (!pieces) throw varno::Error("unsafe model hub name: " + path);
    // The segment view takes plain text and encodes it, so "a b" is stored as "a%20b".
    for (const auto& p : *pieces) segs.push_back(p);
  }
  return std::string(u.buffer());
}

}  // namespace orvane
