#include "tools/tool_runner.h"

#include <exception>

#include "tools/require_arg.h"
#include "tools/tool_table.h"

namespace varno {

ToolResult require_string_arg(const nlohmann::json& args, const std::string& key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return ToolResult::success(it->get<std::string>());
  }
  return ToolResult::failure("missing required string argument '" + key + "'");
}

boost::asio::awaitable<ToolResult> run_tool(std::string name, nlohmann::json args, const ToolContext& ctx) {
  const ToolEntry* tool = find_tool(name);
  if (tool == nullptr) co_return ToolResult::failure("unknown tool: " + name);
  try {
    co_return co_await tool->run(args, ctx);
  } catch (const std::exception& e) {
    // A tool failure never leaves the runner: an unexpected fault becomes the call's failure text.
    co_return ToolResult::failure(e.what());
  }
}

}  // namespace varno
