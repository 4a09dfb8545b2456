/*
 * Runs one chat turn as a loop of model requests. Each round sends the conversation so far; when
 * the answer asks for tools, they run one after another and their results join the conversation
 * for the next round. An answer without calls, an error or a closed event channel ends the turn.
 * The detached task around the loop ends the event stream, also after an exception.
 */
#include "agent/agent_loop.h"

#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <system_error>

#include "agent/chat_client.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "chat/workspace_dir.h"
#include "json/model_output.h"
#include "tools/tool_runner.h"
#include "tools/tool_table.h"

namespace varno {

namespace asio = boost::asio;

// GCC 12 reports a false mismatched-new-delete on the frames of the larger coroutines below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

TurnWorkspace turn_workspace(const std::optional<std::string>& workspace,
                             const std::optional<std::string>& session_id) {
  // A workspace of nothing but white space counts as absent and falls through to the session's
  // folder.
  if (workspace) {
    const std::string_view trimmed = trim_white_space(*workspace);
    if (!trimmed.empty()) return {std::string(trimmed), false};
  }
  if (session_id) {
    std::error_code ec;  // a failure shows when a tool uses the folder
    if (auto dir = make_automatic_workspace(*session_id, ec)) return {dir->string(), true};
  }
  return {};
}

// The prefix counts towards the limit, the note does not: a failure text of 11,995 characters
// becomes 12,002 with "ERROR: ", loses its last two and then gets the note.
std::string text_for_model(bool ok, const std::string& text) {
  bool cut = false;
  std::string kept = first_chars(ok ? text : "ERROR: " + text, kToolResultLimit, cut);
  if (cut) kept += "\n[... tool result truncated for length ...]";
  return kept;
}

namespace {

bool needs_approval(const AgentInputs& in, const ToolContext& ctx, const std::string& name) {
  return !in.auto_approve && tool_waits_for_approval(name, ctx);
}

// Joins each call's name and raw argument text, as in "a|{};b|{}". The call ids are left out, so
// that the same request made again compares equal.
std::string round_signature(const std::vector<ToolCall>& calls) {
  std::string sig;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i) sig += ';';
    sig += calls[i].name;
    sig += '|';
    sig += calls[i].arguments;
  }
  return sig;
}

// The outcome of one call after its "tool_call" event.
asio::awaitable<ToolResult> call_outcome(AgentInputs& in, const ToolContext& ctx, const ToolCall& call,
                                         const std::string& call_id, const nlohmann::json& args) {
  if (call.name.empty()) co_return ToolResult::failure("tool call had no name");
  if (needs_approval(in, ctx, call.name)) {
    // Registered before the event goes out, so that a quick decision already finds its entry.
    auto decision = in.approvals->register_call(call_id, co_await asio::this_coro::executor);
    const AgentEvent confirm = ConfirmEvent{args, call_id, call.name};
    co_await send_event(*in.events, confirm);
    const bool approved = co_await wait_for_decision(*decision, in.approval_timeout);
    // Withdrawn whatever the outcome, so no entry stays behind for a call that no longer waits.
    in.approvals->withdraw(call_id);
    if (!approved) co_return ToolResult::failure("user declined to run this tool");
  }
  co_return co_await run_tool(call.name, args, ctx);
}

}  // namespace

asio::awaitable<void> run_agent(AgentInputs& in) {
  const TurnWorkspace ws = turn_workspace(in.workspace, in.session_id);
  ToolContext ctx;
  if (ws.folder) ctx.workspace = std::filesystem::path(*ws.folder);
  ctx.selection = in.selection;
  ctx.db = in.db;
  ctx.auto_workspace = ws.automatic;
  ctx.web_enabled = in.web_enabled;

  const nlohmann::json tools = tool_schemas(in.supports_tools, ctx);

  nlohmann::json conversation = nlohmann::json::array();
  if (!trim_white_space(in.system_prompt).empty()) {
    conversation.push_back({{"content", in.system_prompt}, {"role", "system"}});
  }
  for (const auto& turn : in.messages)
    conversation.push_back({{"content", turn.content}, {"role", turn.role}});

  // One client serves all rounds, which lets them share its open connection.
  ChatClient client(in.port, in.api_key);
  std::optional<AnswerTimings> timings;  // of the rounds so far that gave them
  std::optional<std::string> previous_signature;
  bool tools_off = false;

  for (int round = 0; round < kMaxRounds; ++round) {
    if (events_closed(*in.events)) co_return;
    // The last round offers no tools, and a round without an offer always ends the turn below.
    // With eight rounds, tools can be offered in rounds 0 to 6, and round 7 has to answer in text.
    const bool offer = !tools.empty() && !tools_off && round < kMaxRounds - 1;
    RoundResult result = co_await client.exchange(
        chat_request_body(conversation, in.settings, offer ? &tools : nullptr), *in.events);
    if (result.error) {
      const AgentEvent error = ErrorEvent{std::move(*result.error)};
      co_await send_event(*in.events, error);
      co_return;
    }
    if (result.timings) {
      if (!timings) timings.emplace();
      *timings += *result.timings;
    }
    // Calls the model makes although no tools were offered are ignored.
    if (result.tool_calls.empty() || !offer) {
      const AgentEvent done = DoneEvent{timings};
      co_await send_event(*in.events, done);
      co_return;
    }
    std::string signature = round_signature(result.tool_calls);
    // Only the round directly before is compared. The repeated calls are neither run nor added to
    // the conversation, so the next request carries the same messages, just without tools.
    if (previous_signature && *previous_signature == signature) {
      tools_off = true;  // the model repeats itself: one more answer, without tools
      continue;
    }
    previous_signature = std::move(signature);

    // The chat format wants the assistant's message with its calls ahead of the tool messages that
    // answer them.
    conversation.push_back(assistant_message(result.answer, result.tool_calls));
    for (std::size_t i = 0; i < result.tool_calls.size(); ++i) {
      if (events_closed(*in.events)) co_return;
      const ToolCall& call = result.tool_calls[i];
      // Two ids for one call: `model_id` ties the result to the call in the conversation, while
      // the fresh `call_id` links the events and the approval.
      const std::string model_id = model_call_id(call, i);
      const std::string call_id = new_uuid_v4();
      // Too deep a value counts as garbled: it becomes the empty object like any text that is not JSON.
      nlohmann::json args = json::parse_model_output(call.arguments);
      if (args.is_discarded()) args = nlohmann::json::object();

      const AgentEvent announced = ToolCallEvent{args, call_id, call.name};
      co_await send_event(*in.events, announced);
      ToolResult outcome = co_await call_outcome(in, ctx, call, call_id, args);
      // Made before the text is moved into the event: the interface gets the whole result, the
      // model the shortened one.
      std::string for_model = text_for_model(outcome.ok, outcome.text);
      const AgentEvent reported = ToolResultEvent{call_id, call.name, outcome.ok, std::move(outcome.text)};
      co_await send_event(*in.events, reported);
      conversation.push_back(
          {{"content", std::move(for_model)}, {"role", "tool"}, {"tool_call_id", model_id}});
    }
  }
}

// Takes the inputs by value, so the coroutine's frame owns them for as long as `run_agent` refers
// to them.
asio::awaitable<void> spawn_agent_task(AgentInputs in) {
  try {
    co_await run_agent(in);
  } catch (const std::exception& e) {
    // Not one of the turn's own failures (those are events): the stream just ends.
    logger("varno")->error("agent turn failed: {}", e.what());
  }
  // Placed after the handler because C++ allows no co_await inside one, and both ways out have to
  // pass here.
  co_await send_end_of_events(*in.events);
}

}  // namespace varno
