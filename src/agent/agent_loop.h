// The agent: answers one chat turn in rounds of streamed chat completions, running the tools the model
// asks for (after the user's approval where that is required) and reporting everything as events.
// Each turn is one task on the runtime; nothing waits for it and nothing shares its state except the
// `PendingApprovals` map and the `Database`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/completion_stream.h"
#include "agent/event_channel.h"
#include "agent/pending_approvals.h"

namespace varno {

class Database;

struct AgentTurnInput {
  std::string role;
  std::string content;
};

// Everything one turn takes over.
struct AgentInputs {
  std::vector<AgentTurnInput> messages;
  std::string system_prompt;
  std::optional<std::string> workspace;  // absent when blank
  std::optional<std::string> session_id;
  std::optional<std::string> selection;
  ChatSettings settings;
  bool web_enabled = false;
  bool auto_approve = false;
  std::shared_ptr<Database> db;
  std::shared_ptr<PendingApprovals> approvals;
  std::shared_ptr<EventChannel> events;
  std::uint16_t port = 0;
  std::string api_key;  // the server's key, sent with every request to it
  bool supports_tools = false;
  // How long a call waits for the user's decision.
  std::chrono::milliseconds approval_timeout = kApprovalTimeout;
};

inline constexpr int kMaxRounds = 8;
inline constexpr std::size_t kToolResultLimit = 12000;  // Unicode scalar values

// The turn's workspace folder and whether it is the session's automatic folder (created when missing).
struct TurnWorkspace {
  std::optional<std::string> folder;
  bool automatic = false;
};
TurnWorkspace turn_workspace(const std::optional<std::string>& workspace,
                             const std::optional<std::string>& session_id);

// The text the model receives for a tool's outcome: "ERROR: " before a failure, cut to 12,000
// characters with a note when longer.
std::string text_for_model(bool ok, const std::string& text);

// Runs the turn; its only output is the events.
boost::asio::awaitable<void> run_agent(AgentInputs& in);

// The body of the detached task: runs the turn, then ends the event stream. An exception that escapes
// the turn is logged at error level under "varno" and ends the stream the same way.
boost::asio::awaitable<void> spawn_agent_task(AgentInputs in);

}  // namespace varno
