// A small HTTP client for the inference server on 127.0.0.1 (health checks, benchmark requests): libcurl,
// never through a proxy, no redirects, a time limit on every request, and the server's key on each. One
// client is used by one thread at a time; requests block that thread, so callers on the asynchronous runtime
// run them on the blocking pool.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "net/easy_handle.h"

namespace varno {

struct LocalHttpAnswer {
  long status = 0;
  std::string body;
};

class LocalHttpClient {
 public:
  // Every request carries `api_key` as "Authorization: Bearer ..." (none when empty).
  // Throws varno::Error when libcurl cannot make a handle.
  explicit LocalHttpClient(std::string api_key = {});
  ~LocalHttpClient();
  LocalHttpClient(const LocalHttpClient&) = delete;
  LocalHttpClient& operator=(const LocalHttpClient&) = delete;

  // The answer, or nothing when none arrived within `limit` (no connection, time-out, broken answer).
  // The body of a GET is not kept.
  std::optional<LocalHttpAnswer> get(const std::string& url, std::chrono::milliseconds limit);
  std::optional<LocalHttpAnswer> post_json(const std::string& url, const std::string& body,
                                           std::chrono::milliseconds limit);

  // EMFILE or ENFILE when the last request failed for want of descriptors (the system refused its
  // connection one), 0 otherwise.
  int descriptor_shortage() const { return shortage_; }

  // Answers larger than this are dropped as failures.
  static constexpr std::size_t kMaxBody = 16u << 20;

 private:
  std::optional<LocalHttpAnswer> perform(const std::string& url, const std::string* post_body, bool keep_body,
                                         std::chrono::milliseconds limit);

  net::EasyHandle curl_;
  net::DescriptorWatch descriptors_;  // set on the handle by each request
  std::string authorization_;         // the whole header line, or empty
  int shortage_ = 0;
};

}  // namespace varno
