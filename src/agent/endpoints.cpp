/*
 * Turns the two agent requests into work for other objects. Starting a turn makes one event
 * channel, gives it to a spawned producer task and to the response body, and returns while the
 * task may still be running. A decision request goes straight to the approvals object shared
 * through the application state, where a turn's tool call waits for it.
 */
#include "agent/endpoints.h"

#include "agent/agent_loop.h"
#include "api/body_reader.h"
#include "api/envelope.h"
#include "base/runtime.h"
#include "base/text.h"
#include "http/server.h"
#include "runtime/runtime_manager.h"

namespace varno {

using json::defaulted;
using json::required;

const json::Record<AgentTurn>& json_record(json::Type<AgentTurn>) {
  using B = AgentTurn;
  static const json::Record<B> r{"AgentTurn", {required<&B::role>("role"), required<&B::content>("content")}};
  return r;
}

const json::Record<AgentBody>& json_record(json::Type<AgentBody>) {
  using B = AgentBody;
  // One field is required and nine have defaults, which matches the array form of 1 to 10
  // elements.
  static const json::Record<B> r{
      "AgentBody",
      {required<&B::messages>("messages"), defaulted<&B::systemPrompt>("systemPrompt"),
       defaulted<&B::temperature>("temperature"), defaulted<&B::topP>("topP"),
       defaulted<&B::maxTokens>("maxTokens"), defaulted<&B::workspace>("workspace"),
       defaulted<&B::sessionId>("sessionId"), defaulted<&B::webEnabled>("webEnabled"),
       defaulted<&B::autoApprove>("autoApprove"), defaulted<&B::selection>("selection")}};
  return r;
}

const json::Record<DecisionBody>& json_record(json::Type<DecisionBody>) {
  using B = DecisionBody;
  static const json::Record<B> r{"DecisionBody",
                                 {required<&B::callId>("callId"), required<&B::approved>("approved")}};
  return r;
}

// The channel is taken by value so that the coroutine keeps it alive after the request handler has
// returned.
asio::awaitable<void> send_no_model_error(std::shared_ptr<EventChannel> events) {
  const AgentEvent event = ErrorEvent{"no model is loaded"};
  co_await send_event(*events, event);
  co_await send_end_of_events(*events);
}

http::Response start_agent_stream(const AppState& state, const http::Request& req) {
  auto body = read_json_body<AgentBody>(req);
  // The turn runs on its connection's event loop when there is one: the model's stream, the channel
  // and the response body then share one thread, and a token crosses none on its way out.
  asio::io_context* loop = http::this_loop();
  const asio::any_io_executor ex =
      loop != nullptr ? loop->get_executor() : asio::any_io_executor(state.tasks->executor());
  auto events = make_event_channel(ex);
  // The state, port, key and tool support all come from this one snapshot, so a runtime change
  // meanwhile cannot mix values of two runs.
  const RuntimeStatus status = state.runtime->runtime_status_snapshot();
  // A running state without a port also counts as no model, which makes the later `*status.port`
  // valid. The client still gets status 200 and learns of the failure from the stream.
  if (status.kind != RuntimeKind::running || !status.port) {
    spawn_on(ex, send_no_model_error(events));
  } else {
    AgentInputs in;
    in.messages.reserve(body.messages.size());
    for (auto& turn : body.messages) in.messages.push_back({std::move(turn.role), std::move(turn.content)});
    in.system_prompt = std::move(body.systemPrompt);
    // A workspace of only white space is treated as not given; any other value is passed on
    // untrimmed.
    if (body.workspace && !trim_white_space(*body.workspace).empty())
      in.workspace = std::move(body.workspace);
    in.session_id = std::move(body.sessionId);
    in.selection = std::move(body.selection);
    // Filled by position: token limit, temperature, top_p. Swapping the two floats would still
    // compile.
    in.settings = ChatSettings{body.maxTokens, body.temperature, body.topP};
    in.web_enabled = body.webEnabled;
    in.auto_approve = body.autoApprove;
    in.db = state.db;
    in.approvals = state.approvals;
    // Copied, not moved, because the response body below needs the same channel.
    in.events = events;
    in.port = *status.port;
    in.api_key = status.api_key;
    in.supports_tools = status.supports_tools;
    spawn_on(ex, spawn_agent_task(std::move(in)));
  }
  http::Response res;
  res.status = 200;
  res.headers.set("Content-Type", "text/event-stream");
  res.headers.set("Cache-Control", "no-cache");
  res.stream = agent_event_stream(std::move(events));
  return res;
}

http::Response submit_tool_decision(const AppState& state, const http::Request& req) {
  const auto body = read_json_body<DecisionBody>(req);
  // An unknown or already decided call still gets an ok answer, with false as its data.
  return respond_ok_empty(state.approvals->decide(body.callId, body.approved));
}

}  // namespace varno
