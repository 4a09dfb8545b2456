// Feeds arbitrary bytes to the agent's reader of the model's stream, cut into chunks at sizes taken
// from the first byte, then reads every joined tool call's arguments as the agent loop does and writes
// its "tool_call" event. Every input must end in events; a crash or a sanitizer report is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/agent_event.h"
#include "agent/completion_stream.h"
#include "json/model_output.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varno;
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  CompletionStream stream;
  std::size_t tokens = 0;
  while (!rest.empty()) {
    const std::size_t n = rest.size() < chunk ? rest.size() : chunk;
    for (const auto& token : stream.feed(rest.substr(0, n))) {
      if (token.empty()) __builtin_trap();
      tokens += token.size();
    }
    rest.remove_prefix(n);
  }
  if (tokens != stream.answer().size()) __builtin_trap();
  for (const ToolCall& call : stream.tool_calls()) {
    nlohmann::json args = json::parse_model_output(call.arguments);
    if (args.is_discarded()) args = nlohmann::json::object();
    const std::string text = event_text(ToolCallEvent{args, "id", call.name});
    if (text.empty()) __builtin_trap();
  }
  return 0;
}
