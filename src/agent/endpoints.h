// The agent's routes: POST /api/chat/agent starts one turn and answers its event stream at once;
// POST /api/tools/decision hands the user's decision to the waiting turn. Neither keeps state between
// requests; both may run on any worker at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/event_channel.h"
#include "api/app_state.h"
#include "http/message.h"
#include "json/reader.h"

namespace varno {

// The request bodies of these routes, with their field tables for the body reader.
// One turn of a conversation sent to the agent.
struct AgentTurn {
  std::string role;
  std::string content;
};

// POST /api/chat/agent. Array form: 1 to 10 elements.
struct AgentBody {
  std::vector<AgentTurn> messages;
  std::string systemPrompt;
  float temperature = 0.7f;
  float topP = 0.95f;
  std::int64_t maxTokens = 2048;
  std::optional<std::string> workspace;
  std::optional<std::string> sessionId;
  bool webEnabled = false;
  bool autoApprove = false;
  std::optional<std::string> selection;
};

// POST /api/tools/decision.
struct DecisionBody {
  std::string callId;
  bool approved = false;
};

const json::Record<AgentTurn>& json_record(json::Type<AgentTurn>);
const json::Record<AgentBody>& json_record(json::Type<AgentBody>);
const json::Record<DecisionBody>& json_record(json::Type<DecisionBody>);

// Starts the turn as a detached task on `state.tasks` (or the no-model task) and answers 200
// "text/event-stream".
http::Response start_agent_stream(const AppState& state, const http::Request& req);
// {"ok":true,"data":found,"error":null}.
http::Response submit_tool_decision(const AppState& state, const http::Request& req);

// Sends the one event "no model is loaded" and ends the stream.
boost::asio::awaitable<void> send_no_model_error(std::shared_ptr<EventChannel> events);

}  // namespace varno
