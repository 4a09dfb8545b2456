// The code tool: runs a short Python program the model wrote in the workspace folder, through a script
// file in the temporary folder and an interpreter found on PATH, with a 30 s limit and capped output.
// Approval is the agent loop's business. Each call uses its own script file; any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "tools/tool_context.h"

namespace varno {

// "python3" when `python3 --version` succeeds, else "python" when that does, else "python3".
std::string find_python();

// The limit is a parameter for tests; the tool uses 30 s.
boost::asio::awaitable<ToolResult> code_tool(std::string language, std::string source, const ToolContext& ctx,
                                             std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace varno
