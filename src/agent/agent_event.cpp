/*
 * Turns one agent event into its JSON text by visiting the variant and writing the object straight
 * into a string. Nothing sorts the members written here: the promised key order comes from the
 * order of the calls, so a new field has to be put at its sorted place.
 */
#include "agent/agent_event.h"

#include "json/writer.h"

namespace varno {

namespace {

// Both callers' events have the same fields and differ in `type` alone. `args` needs no sorting,
// since nlohmann::json keeps object keys in an ordered map.
void write_call(json::Writer& w, const nlohmann::json& args, const std::string& call_id,
                const std::string& name, std::string_view type) {
  w.begin_object();
  w.key("args").value(args);
  w.member("callId", call_id);
  w.member("name", name);
  w.member("type", type);
  w.end_object();
}

}  // namespace

std::string event_text(const AgentEvent& event) {
  std::string out;
  json::Writer w(out);
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, TokenEvent>) {
          w.begin_object().member("text", e.text).member("type", "token").end_object();
        } else if constexpr (std::is_same_v<E, ToolCallEvent>) {
          write_call(w, e.args, e.call_id, e.name, "tool_call");
        } else if constexpr (std::is_same_v<E, ConfirmEvent>) {
          write_call(w, e.args, e.call_id, e.name, "confirm");
        } else if constexpr (std::is_same_v<E, ToolResultEvent>) {
          w.begin_object()
              .member("callId", e.call_id)
              .member("name", e.name)
              .member("ok", e.ok)
              .member("result", e.result)
              .member("type", "tool_result")
              .end_object();
        } else if constexpr (std::is_same_v<E, ErrorEvent>) {
          w.begin_object().member("message", e.message).member("type", "error").end_object();
        } else {
          // What remains is the end of the turn. "timings" goes before "type" because 'i' sorts
          // before 'y'.
          w.begin_object();
          if (e.timings) {
            w.key("timings").begin_object();
            w.key("predicted_ms").f64(e.timings->predicted_ms);
            w.member("predicted_n", e.timings->predicted_n);
            w.key("prompt_ms").f64(e.timings->prompt_ms);
            w.member("prompt_n", e.timings->prompt_n);
            w.end_object();
          }
          w.member("type", "done").end_object();
        }
      },
      event);
  return out;
}

}  // namespace varno
