// The agent's routes: POST /api/chat/agent starts one turn and answers its event stream at once;
// POST /api/tools/decision hands the user's decision to the waiting turn. Neither keeps state between
// requests; both may run on any worker at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "agent/event_channel.h"
#include "api/app_state.h"
#include "http/message.h"

namespace varno {

// Starts the turn as a detached task (or the no-model task) and answers 200 "text/event-stream".
http::Response start_agent_stream(const AppState& state, const http::Request& req);
// {"ok":true,"data":found,"error":null}.
http::Response submit_tool_decision(const AppState& state, const http::Request& req);

// Sends the one event "no model is loaded" and ends the stream.
boost::asio::awaitable<void> send_no_model_error(std::shared_ptr<EventChannel> events);

}  // namespace varno
