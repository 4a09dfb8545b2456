// The streamed GET of downloads, discovery and the catalog generator: one libcurl transfer per call, with
// an optional open range, redirects (at most 10 in a row), a connect time-out and an idle time-out but no
// total time-out, proxies from the environment as curl reads them (never for loopback addresses).
// An `HttpClient` is immutable after construction and safe to share: every `get` uses its own handle.
// `get` blocks its thread for the whole transfer: call it on the blocking pool, never on a runtime worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/transfer_options.h"

namespace varno {

struct HttpClientSettings {
  std::string user_agent = "Varno/0.1.0";
  std::chrono::seconds connect_timeout{30};
  // No byte for this long (before the answer or within the body) ends the transfer with an error.
  std::chrono::seconds idle_timeout{60};
  long max_redirects = 10;
};

// The final answer's status line and the headers the worker looks at.
struct ResponseHead {
  long status = 0;
  std::optional<std::string> content_range;
};

// What a transfer reports to, on the transferring thread. Returning false from any call stops the
// transfer at once; an exception thrown by a call stops it too and comes out of `get`.
class FetchSink {
 public:
  virtual ~FetchSink() = default;
  // Once, before the first body piece; for an answer without a body, when the transfer ends.
  virtual bool on_head(const ResponseHead& head) = 0;
  virtual bool on_body(std::string_view piece) = 0;
  // Polled while the transfer runs, also when nothing arrives (about once a second at least).
  virtual bool keep_going() = 0;
};

struct FetchResult {
  bool answered = false;  // on_head was called
  bool stopped = false;   // the sink stopped the transfer
  // The transfer failed (connection, TLS, redirect limit, idle time-out, a body that broke off):
  // the client's own text, or the want of descriptors when the system refused the transfer one
  // (net::failure_text). None when it ended normally or was stopped by the sink.
  std::optional<std::string> error;
};

class HttpClient {
 public:
  // Initialises libcurl once per process. Throws varno::Error when the client cannot be built.
  explicit HttpClient(HttpClientSettings settings = {});

  const HttpClientSettings& settings() const { return settings_; }

  // GET `url`, with "Range: bytes=<range_from>-" when range_from is not 0. Blocks until the end.
  FetchResult get(const std::string& url, std::uint64_t range_from, FetchSink& sink) const;
  // GET `url` with "Range: bytes=<range_from>-<range_last>" (both inclusive). Blocks until the end.
  FetchResult get_range(const std::string& url, std::uint64_t range_from, std::uint64_t range_last,
                        FetchSink& sink) const;

 private:
  FetchResult fetch(const std::string& url, const std::string& range, FetchSink& sink) const;

  HttpClientSettings settings_;
  net::ProxyRule proxy_;  // the environment's, read when the client is built
};

}  // namespace varno
