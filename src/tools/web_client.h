// The web tools' HTTP client: one GET through libcurl with a total time limit, a connect time-out,
// only http and https, no proxy, an optional pinned address list for the host, and a capped body read
// that refuses a declared length above 16 times the cap. Blocking: run it on the blocking pool.
// Stateless; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varno {

inline constexpr const char* kWebUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Varno/1.2";
inline constexpr std::uint64_t kWebBodyCap = 1048576;

struct WebRequest {
  std::string url;
  bool follow_redirects = false;  // at most 10 when on
  // When set, the host of `url` connects only to these addresses (no new lookup): "host:port:addr,...".
  std::optional<std::string> pinned_resolve;
  std::chrono::milliseconds total_timeout{20000};
  std::chrono::milliseconds connect_timeout{10000};
  std::uint64_t body_cap = kWebBodyCap;
};

struct WebResponse {
  // No answer at all: the client's error text.
  std::optional<std::string> error;
  long status = 0;
  std::optional<std::string> location;  // the final answer's, as sent but the white space around it
  // The body could not be read (too large, broken off): the text; status is still set.
  std::optional<std::string> body_error;
  std::string body;  // valid UTF-8 (invalid sequences replaced)
  std::uint64_t body_bytes = 0;
};

// A 3xx answer (when not following redirects) returns without reading its body.
WebResponse web_get(const WebRequest& request);

}  // namespace varno
