// Reads the streamed answer of one chat-completions request: cuts the bytes into lines, reads the
// "data:" lines (a line ends at CR LF, LF or CR), collects the answer text and joins the tool-call pieces
// into whole calls. A plain value used by the one task of its round. Lines are read in time linear in their
// length, and a line beyond 16 MiB is dropped.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/answer_timings.h"

namespace varno {

struct ToolCall {
  std::string id;         // empty when the server gave none
  std::string name;       // empty when the server gave none
  std::string arguments;  // JSON text joined from all pieces; may be empty or not JSON
};

// The settings of a turn's requests that come from the interface.
struct ChatSettings {
  std::int64_t max_tokens = 2048;
  float temperature = 0.7f;
  float top_p = 0.95f;
};

// The compact request body: keys in ascending order; `tools` and `tool_choice` only when `tools`
// is given.
std::string chat_request_body(const nlohmann::json& messages, const ChatSettings& settings,
                              const nlohmann::json* tools);

// The model-side id of the call at `position`: its own id, or "call_" + position when it has none.
std::string model_call_id(const ToolCall& call, std::size_t position);

// The assistant message of a round with tool calls.
nlohmann::json assistant_message(const std::string& answer, const std::vector<ToolCall>& calls);

class CompletionStream {
 public:
  // Pieces of tool calls beyond this many calls are dropped.
  static constexpr std::size_t kMaxToolCalls = 256;
  // A line longer than this (its line end not counted) is dropped whole, with a warning under "varno".
  static constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

  // Takes one chunk of the body; returns the non-empty content pieces of the lines it completed, in order.
  // Each byte is looked at once here, whatever the lengths of lines and chunks.
  std::vector<std::string> feed(std::string_view chunk);

  const std::string& answer() const { return answer_; }
  std::vector<ToolCall>& tool_calls() { return calls_; }
  // The answer's figures, from the last chunk that carried a `timings` object; none before.
  const std::optional<AnswerTimings>& timings() const { return timings_; }

 private:
  void handle_line(std::string_view raw, std::vector<std::string>& tokens);
  void join_piece(const nlohmann::json& piece);

  std::string buffer_;     // the start of a line that no chunk has ended yet
  bool dropping_ = false;  // inside an over-long line: bytes up to its line end are skipped
  std::string answer_;
  std::vector<ToolCall> calls_;
  std::optional<AnswerTimings> timings_;
};

}  // namespace varno
