// Clients for the server tests: a raw socket that writes exact bytes and reads answers as they come, and
// a one-call libcurl request, whole or streamed. They talk to 127.0.0.1 only and give up after a time-out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varno::testing {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, names compared ignoring case.
  std::optional<std::string> header(std::string_view name) const;
};

class RawClient {
 public:
  // `receive_buffer` (bytes, when not 0) is set before connecting: a small one keeps the server's sends
  // short, as a slow reader's would.
  explicit RawClient(std::uint16_t port, int receive_buffer = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False when the server has closed or reset the connection.
  bool send(std::string_view bytes);
  // One whole answer (by Content-Length, chunked, or up to the end of the connection). `head`: the
  // answer to a HEAD request, which has no body. Throws std::runtime_error when none arrives.
  RawResponse read_response(bool head = false);
  // The status line and headers only, for reading a streamed body chunk by chunk.
  RawResponse read_head();
  // The data of the next chunk of a chunked body; empty at the last chunk.
  std::string read_chunk();
  // Reads and drops the next `n` bytes, fewer when the connection ends first; returns how many.
  std::size_t skip(std::size_t n);
  // True when the server ends the connection (orderly or by reset) before sending anything more.
  bool closed_by_server();
  // Ends the sending side only (the server reads end of input), keeping the answer readable.
  void shutdown_send();
  void close();
  // The port of this end of the connection (0 once closed).
  std::uint16_t local_port() const;

 private:
  bool fill();
  std::string read_line();
  std::string take(std::size_t n);

  int fd_ = -1;
  std::string buf_;
};

// "METHOD target HTTP/1.1" with a Host header (127.0.0.1:9518 unless the lines carry one), the given extra
// header lines ("Name: value") and the body (with its Content-Length when `body` is given).
std::string raw_request(std::string_view method, std::string_view target,
                        const std::vector<std::string>& header_lines = {},
                        std::optional<std::string_view> body = std::nullopt);

struct CurlResult {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, names compared ignoring case.
  std::optional<std::string> header(std::string_view name) const;
};

// One request with libcurl, as a real client sends it (curl adds `Expect: 100-continue` to large bodies),
// given up after `timeout_ms`.
CurlResult curl_request(std::string_view method, const std::string& url,
                        const std::vector<std::string>& header_lines = {}, const std::string& body = {},
                        long timeout_ms = 10000);

struct CurlStreamResult {
  long status = 0;
  std::string error;  // curl's reason when the answer did not come whole; empty when it did
};

// One POST with libcurl whose answer is handed to `on_data` piece by piece as it arrives (an event
// stream), given up after `timeout_ms`. It throws nothing of its own: a failure is in `error`.
CurlStreamResult curl_stream(const std::string& url, const std::vector<std::string>& header_lines,
                             const std::string& body, const std::function<void(std::string_view)>& on_data,
                             long timeout_ms = 60000);

}  // namespace varno::testing
