#include "runtime/local_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "base/error.h"

namespace varno {
namespace {

struct Sink {
  std::string* body;  // null: discard
  std::size_t seen = 0;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  sink->seen += n;
  if (sink->seen > LocalHttpClient::kMaxBody) return 0;  // aborts the transfer
  if (sink->body) sink->body->append(data, n);
  return n;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

LocalHttpClient::LocalHttpClient() {
  init_curl_once();
  curl_ = curl_easy_init();
  if (curl_ == nullptr) throw Error("could not create an HTTP client");
}

LocalHttpClient::~LocalHttpClient() {
  curl_easy_cleanup(static_cast<CURL*>(curl_));
}

std::optional<LocalHttpAnswer> LocalHttpClient::get(const std::string& url, std::chrono::milliseconds limit) {
  return perform(url, nullptr, false, limit);
}

std::optional<LocalHttpAnswer> LocalHttpClient::post_json(const std::string& url, const std::string& body,
                                                          std::chrono::milliseconds limit) {
  return perform(url, &body, true, limit);
}

std::optional<LocalHttpAnswer> LocalHttpClient::perform(const std::string& url, const std::string* post_body,
                                                        bool keep_body, std::chrono::milliseconds limit) {
  CURL* c = static_cast<CURL*>(curl_);
  curl_easy_reset(c);
  LocalHttpAnswer answer;
  Sink sink{keep_body ? &answer.body : nullptr};
  const long limit_ms = std::max<long>(1, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(limit_ms, 5000));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_slist* headers = nullptr;
  if (post_body != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return std::nullopt;
  return answer;
}

}  // namespace varno
