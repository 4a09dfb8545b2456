/*
 * Runs one blocking libcurl transfer at a time on a handle that is reused between requests. Both
 * public calls go through perform, which sets every option afresh, runs the transfer and notes
 * whether a lack of descriptors caused a failure.
 */
#include "runtime/local_http.h"

#include <curl/curl.h>

#include <algorithm>

#include "base/error.h"
#include "net/transfer_options.h"

namespace varno {
namespace {

struct Sink {
  std::string* body;  // null: discard
  std::size_t seen = 0;
};

// Returning less than `n` makes libcurl fail the transfer, so perform gives no answer. Discarded
// bytes count too: a GET whose body passes 16 MiB fails as well.
size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  sink->seen += n;
  if (sink->seen > LocalHttpClient::kMaxBody) return 0;  // aborts the transfer
  if (sink->body) sink->body->append(data, n);
  return n;
}

}  // namespace

LocalHttpClient::LocalHttpClient(std::string api_key) : authorization_(net::bearer_authorization(api_key)) {
  if (!curl_) throw Error("could not create an HTTP client");
}

LocalHttpClient::~LocalHttpClient() = default;

std::optional<LocalHttpAnswer> LocalHttpClient::get(const std::string& url, std::chrono::milliseconds limit) {
  return perform(url, nullptr, false, limit);
}

std::optional<LocalHttpAnswer> LocalHttpClient::post_json(const std::string& url, const std::string& body,
                                                          std::chrono::milliseconds limit) {
  return perform(url, &body, true, limit);
}

std::optional<LocalHttpAnswer> LocalHttpClient::perform(const std::string& url, const std::string* post_body,
                                                        bool keep_body, std::chrono::milliseconds limit) {
  // Clears the previous request's options, so that a GET after a POST does not send the old body.
  curl_.reset();
  CURL* c = curl_.get();
  descriptors_.watch(c);
  LocalHttpAnswer answer;
  Sink sink{keep_body ? &answer.body : nullptr};
  // At least 1, because libcurl takes a total time of 0 as no limit. Connecting gets at most 5
  // seconds of it: a limit of 300000 ms gives 5000, one of 2000 gives 2000.
  const long limit_ms = std::max<long>(1, static_cast<long>(limit.count()));
  net::set_common_options(c, net::ProxyRule::none(),
                          {.connect = std::chrono::milliseconds(std::min<long>(limit_ms, 5000)),
                           .total = std::chrono::milliseconds(limit_ms)});
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  net::HeaderList headers;
  if (!authorization_.empty()) headers.append(authorization_);
  if (post_body != nullptr) {
    headers.append("Content-Type: application/json");
    // The empty header stops libcurl from sending "Expect: 100-continue" and waiting for the reply
    // before a larger body.
    headers.append("Expect:");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so the caller's string must live until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  if (!headers.empty()) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  // The header list is freed on return while the handle lives on, so the handle must let go of it
  // first.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  shortage_ = descriptors_.shortage_behind(rc);
  if (rc != CURLE_OK) return std::nullopt;
  return answer;
}

}  // namespace varno
