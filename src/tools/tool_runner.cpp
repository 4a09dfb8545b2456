#include "tools/tool_runner.h"

#include <exception>
#include <variant>

#include "tools/calculator.h"
#include "tools/code_tool.h"
#include "tools/fetch_url.h"
#include "tools/file_tools.h"
#include "tools/require_arg.h"
#include "tools/web_search.h"

namespace varno {
namespace {

boost::asio::awaitable<ToolResult> dispatch(const std::string& name, const nlohmann::json& args,
                                            const ToolContext& ctx) {
  if (name == "calculator") {
    auto expression = require_string_arg(args, "expression");
    if (!expression.ok) co_return ToolResult::failure(expression.text);
    auto value = eval_expression(expression.text);
    if (auto* err = std::get_if<CalcError>(&value))
      co_return ToolResult::failure("calculator: " + err->message);
    co_return ToolResult::success(format_calculator_result(std::get<double>(value)));
  }
  if (name == "read_selection") {
    if (!ctx.selection) co_return ToolResult::failure("no selection is attached to this chat");
    co_return ToolResult::success(*ctx.selection);
  }
  if (name == "list_dir" || name == "read_file") {
    auto path = require_string_arg(args, "path");
    if (!path.ok) co_return ToolResult::failure(path.text);
    co_return name == "list_dir" ? list_dir_tool(ctx, path.text) : read_file_tool(ctx, path.text);
  }
  if (name == "write_file") {
    auto path = require_string_arg(args, "path");
    if (!path.ok) co_return ToolResult::failure(path.text);
    auto content = require_string_arg(args, "content");
    if (!content.ok) co_return ToolResult::failure(content.text);
    co_return write_file_tool(ctx, path.text, content.text);
  }
  if (name == "code") {
    std::string language = "python";
    if (args.is_object()) {
      auto it = args.find("language");
      if (it != args.end() && it->is_string()) language = it->get<std::string>();
    }
    auto source = require_string_arg(args, "source");
    if (!source.ok) co_return ToolResult::failure(source.text);
    co_return co_await code_tool(std::move(language), std::move(source.text), ctx);
  }
  if (name == "search") {
    auto query = require_string_arg(args, "query");
    if (!query.ok) co_return ToolResult::failure(query.text);
    co_return co_await web_search(std::move(query.text), ctx);
  }
  if (name == "fetch_url") {
    auto url = require_string_arg(args, "url");
    if (!url.ok) co_return ToolResult::failure(url.text);
    co_return co_await fetch_url(std::move(url.text), ctx);
  }
  co_return ToolResult::failure("unknown tool: " + name);
}

}  // namespace

ToolResult require_string_arg(const nlohmann::json& args, const std::string& key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return ToolResult::success(it->get<std::string>());
  }
  return ToolResult::failure("missing required string argument '" + key + "'");
}

boost::asio::awaitable<ToolResult> run_tool(std::string name, nlohmann::json args, const ToolContext& ctx) {
  try {
    co_return co_await dispatch(name, args, ctx);
  } catch (const std::exception& e) {
    // A tool failure never leaves the runner: an unexpected fault becomes the call's failure text.
    co_return ToolResult::failure(e.what());
  }
}

}  // namespace varno
