// The events of one agent turn, as the interface receives them: answer pieces, tool calls, approval
// requests, tool results and the end of the turn. Plain values; `event_text` is a pure function.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "agent/completion_stream.h"

namespace varno {

struct TokenEvent {
  std::string text;  // never empty
};
struct ToolCallEvent {
  nlohmann::json args;
  std::string call_id;
  std::string name;
};
struct ConfirmEvent {
  nlohmann::json args;
  std::string call_id;
  std::string name;
};
struct ToolResultEvent {
  std::string call_id;
  std::string name;
  bool ok = false;
  std::string result;
};
struct ErrorEvent {
  std::string message;
};
// The end of the turn, with the inference server's figures of the turn's answers summed over its
// rounds, when any round gave them: {"timings":{"predicted_ms":...,"predicted_n":...,"prompt_ms":...,
// "prompt_n":...},"type":"done"}; without them {"type":"done"}.
struct DoneEvent {
  std::optional<AnswerTimings> timings;
};

using AgentEvent =
    std::variant<TokenEvent, ToolCallEvent, ConfirmEvent, ToolResultEvent, ErrorEvent, DoneEvent>;

// The compact JSON text of `event`, keys in ascending byte order at every depth (`args` included).
std::string event_text(const AgentEvent& event);

}  // namespace varno
