// The HTTP client of one agent turn for the inference server's streamed chat completions on
// 127.0.0.1 (never through a proxy, no time limits, the server's key on every request). Each exchange's
// libcurl transfer is driven by the exchange's own coroutine (net/async_transfer.h): no thread blocks or is
// started, and a body piece is read only when the events before it have been handed on. The libcurl handles
// of ended turns (with their open connections) serve later turns. One client serves the rounds of one turn,
// one exchange at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/completion_stream.h"
#include "agent/event_channel.h"

namespace varno {

struct RoundResult {
  std::optional<std::string>
      error;  // "model request failed: ...", "model returned HTTP ...", "stream error: ..."
  std::string answer;
  std::vector<ToolCall> tool_calls;
  std::optional<AnswerTimings> timings;  // the server's figures of the answer, when it gave them
};

class ChatClient {
 public:
  // Every exchange carries `api_key` as "Authorization: Bearer ..." (none when empty).
  // Throws varno::Error when libcurl cannot make a handle.
  ChatClient(std::uint16_t port, const std::string& api_key);

  // Posts `body` and reads the streamed answer to its end, sending each content piece as a "token"
  // event into `events` as soon as its line is complete.
  boost::asio::awaitable<RoundResult> exchange(std::string body, EventChannel& events);

  const std::string& url() const { return url_; }

  struct Handle;

 private:
  std::uint16_t port_;
  std::string url_;
  std::string authorization_;  // the whole header line, or empty
  std::shared_ptr<Handle> handle_;
};

// The first 300 characters of an error answer's body, decoded by the charset of `content_type`
// (UTF-8 when it names none; invalid sequences replaced).
std::string error_body_excerpt(const std::string& body, const std::string& content_type);

}  // namespace varno
