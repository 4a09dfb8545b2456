// The table of the agent's tools, in the order they are offered to the model: each tool's name, when a
// turn offers it, its definition, its runner and which of its calls wait for the user's approval. The
// definitions (`tool_schemas`), the runner (`run_tool`) and the agent loop's approval rule all read it.
// Constant; any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "tools/tool_context.h"

namespace varno {

// Which calls of a tool wait for the user's approval (unless the turn approves every call).
enum class ToolApproval {
  never,
  always,
  outside_automatic_folder,  // when the workspace is not the chat session's automatic folder
};

struct ToolEntry {
  std::string_view name;
  // True when a turn with `ctx` offers the tool to the model (a call by name runs in any turn).
  bool (*offered)(const ToolContext& ctx);
  std::string_view description;
  // The JSON schema of the arguments.
  nlohmann::json (*parameters)();
  // Runs one call; `args` may be any JSON value. Argument faults come back as failure texts.
  boost::asio::awaitable<ToolResult> (*run)(const nlohmann::json& args, const ToolContext& ctx);
  ToolApproval approval;
};

// Every tool, in the order of the definitions the model receives.
std::span<const ToolEntry> tool_table();

// The tool called `name` (compared byte for byte), or null.
const ToolEntry* find_tool(std::string_view name);

// True when a call of the tool `name` waits for the user's approval in a turn with `ctx`; false for a
// name that is no tool.
bool tool_waits_for_approval(std::string_view name, const ToolContext& ctx);

}  // namespace varno
