// The agent's tools: the list offered to the model and the dispatcher that runs one call.
// `tool_schemas` is a pure function. `run_tool` is a coroutine on the turn's task; it keeps no state
// between calls, so calls of different turns may run at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/tool_context.h"

namespace varno {

// The tool definitions for one turn as a JSON array (objects keep their keys in ascending order).
// Empty when the running model does not support tools.
nlohmann::json tool_schemas(bool supports_tools, const ToolContext& ctx);
// The same for a model that supports tools.
nlohmann::json tool_schemas(const ToolContext& ctx);

// One definition object: {"function":{"description","name","parameters"},"type":"function"}.
nlohmann::json tool_definition(const std::string& name, const std::string& description,
                               const nlohmann::json& parameters);

// Runs the tool called `name` (compared byte for byte) with `args` (an empty object when the model's
// text was not JSON). Every problem comes back as a failure text; it never throws for a tool failure.
// `ctx` must outlive the returned awaitable.
boost::asio::awaitable<ToolResult> run_tool(std::string name, nlohmann::json args, const ToolContext& ctx);

}  // namespace varno
