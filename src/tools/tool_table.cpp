/*
 * Joins each tool's schema, as the model sees it, to the code that runs it. An entry of `kTools`
 * pairs an offer test and a schema builder with a coroutine that takes its arguments out of raw
 * JSON and hands them to the tool proper. Lookups by name ignore the offer test, so a runner
 * cannot take that test for granted. The runners hold `args` and `ctx` by reference; `run_tool`
 * keeps the JSON in its own frame until they finish.
 */
#include "tools/tool_table.h"

#include <variant>

#include "tools/calculator.h"
#include "tools/code_tool.h"
#include "tools/fetch_url.h"
#include "tools/file_tools.h"
#include "tools/require_arg.h"
#include "tools/web_search.h"

namespace varno {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

json string_arg(const char* description) {
  return {{"description", description}, {"type", "string"}};
}
json bare_string() {
  return {{"type", "string"}};
}

json params(json properties, std::vector<std::string> required) {
  json p = {{"properties", std::move(properties)}, {"type", "object"}};
  // A tool without required arguments, such as `read_selection`, gets no `required` key rather
  // than an empty list.
  if (!required.empty()) p["required"] = required;
  return p;
}

bool always_offered(const ToolContext&) {
  return true;
}
bool with_selection(const ToolContext& ctx) {
  return ctx.selection.has_value();
}
bool with_workspace(const ToolContext& ctx) {
  return ctx.workspace.has_value();
}
bool with_web(const ToolContext& ctx) {
  return ctx.web_enabled;
}

json path_params(const char* description) {
  return params({{"path", string_arg(description)}}, {"path"});
}

json code_params() {
  json language = string_arg("Only \"python\" is supported in v1.");
  // JSON Schema wants a list for `enum`, even for one value. `language` is not among the required
  // names because `run_code` falls back to python.
  language["enum"] = json::array({"python"});
  return params({{"language", language}, {"source", string_arg("The program source.")}}, {"source"});
}

asio::awaitable<ToolResult> run_calculator(const json& args, const ToolContext&) {
  auto expression = require_string_arg(args, "expression");
  // A missing or non-string argument, such as the number 5, ends the call here with the accessor's
  // text, before anything is evaluated.
  if (!expression.ok) co_return ToolResult::failure(expression.text);
  auto value = eval_expression(expression.text);
  if (auto* err = std::get_if<CalcError>(&value))
    co_return ToolResult::failure("calculator: " + err->message);
  co_return ToolResult::success(format_calculator_result(std::get<double>(value)));
}

asio::awaitable<ToolResult> run_read_selection(const json&, const ToolContext& ctx) {
  // Needed although the tool is offered only with a selection: `run_tool` finds it by name in any
  // turn. An empty selection passes and returns an empty success.
  if (!ctx.selection) co_return ToolResult::failure("no selection is attached to this chat");
  co_return ToolResult::success(*ctx.selection);
}

asio::awaitable<ToolResult> run_list_dir(const json& args, const ToolContext& ctx) {
  auto path = require_string_arg(args, "path");
  if (!path.ok) co_return ToolResult::failure(path.text);
  co_return list_dir_tool(ctx, path.text);
}

asio::awaitable<ToolResult> run_read_file(const json& args, const ToolContext& ctx) {
  auto path = require_string_arg(args, "path");
  if (!path.ok) co_return ToolResult::failure(path.text);
  co_return read_file_tool(ctx, path.text);
}

asio::awaitable<ToolResult> run_write_file(const json& args, const ToolContext& ctx) {
  // The arguments are checked in this order, so a call with neither reports `path`, and nothing is
  // written until both are strings.
  auto path = require_string_arg(args, "path");
  if (!path.ok) co_return ToolResult::failure(path.text);
  auto content = require_string_arg(args, "content");
  if (!content.ok) co_return ToolResult::failure(content.text);
  co_return write_file_tool(ctx, path.text, content.text);
}

asio::awaitable<ToolResult> run_code(const json& args, const ToolContext& ctx) {
  // A missing or non-string `language` means python; another string, say "ruby", goes to
  // `code_tool` unchanged.
  std::string language = "python";
  if (args.is_object()) {
    auto it = args.find("language");
    if (it != args.end() && it->is_string()) language = it->get<std::string>();
  }
  auto source = require_string_arg(args, "source");
  if (!source.ok) co_return ToolResult::failure(source.text);
  co_return co_await code_tool(std::move(language), std::move(source.text), ctx);
}

asio::awaitable<ToolResult> run_search(const json& args, const ToolContext& ctx) {
  auto query = require_string_arg(args, "query");
  if (!query.ok) co_return ToolResult::failure(query.text);
  // Moved into a by-value parameter, so the text lives in the frame of `web_search` while the
  // request runs.
  co_return co_await web_search(std::move(query.text), ctx);
}

asio::awaitable<ToolResult> run_fetch_url(const json& args, const ToolContext& ctx) {
  auto url = require_string_arg(args, "url");
  if (!url.ok) co_return ToolResult::failure(url.text);
  co_return co_await fetch_url(std::move(url.text), ctx);
}

// Names must stay unique, since `find_tool` returns the first match. Lambdas without captures
// convert to plain function pointers, which lets the table be a constant; each schema is built
// anew when its `parameters` function is called.
constexpr ToolEntry kTools[] = {
    {"calculator", always_offered,
     "Evaluate a deterministic arithmetic expression and return the numeric result. Supports + - * / % ^, "
     "parentheses, and unary minus.",
     [] {
       return params({{"expression", string_arg("e.g. \"(2+3)*4/2\"")}}, {"expression"});
     },
     run_calculator, ToolApproval::never},
    {"read_selection", with_selection,
     "Return the text the user attached as the current selection for this chat.",
     [] { return params(json::object(), {}); }, run_read_selection, ToolApproval::never},
    {"list_dir", with_workspace,
     "List the entries (name, kind, size) of a directory inside the attached workspace folder.",
     [] { return path_params("Path relative to the workspace root. Use \".\" for the root."); }, run_list_dir,
     ToolApproval::never},
    {"read_file", with_workspace,
     "Read a UTF-8 text file inside the attached workspace folder and return its contents (truncated if very "
     "large).",
     [] { return path_params("Path relative to the workspace root."); }, run_read_file, ToolApproval::never},
    {"write_file", with_workspace,
     "Create or overwrite a UTF-8 text file inside the attached workspace folder. Requires user "
     "confirmation.",
     [] {
       return params({{"path", string_arg("Path relative to the workspace root.")},
                      {"content", string_arg("Full file contents to write.")}},
                     {"path", "content"});
     },
     run_write_file, ToolApproval::outside_automatic_folder},
    {"code", with_workspace,
     "Run a short Python 3 program with its working directory set to the attached workspace folder, and "
     "return stdout+stderr. Requires user confirmation.",
     code_params, run_code, ToolApproval::always},
    {"search", with_web, "Search the web (DuckDuckGo) and return the top results (title, URL, snippet).",
     [] {
       return params({{"query", bare_string()}}, {"query"});
     },
     run_search, ToolApproval::never},
    {"fetch_url", with_web,
     "Fetch a URL over HTTP(S) and return its text content (HTML stripped, truncated if large).",
     [] {
       return params({{"url", bare_string()}}, {"url"});
     },
     run_fetch_url, ToolApproval::never},
};

}  // namespace

// The span views static storage, so it and the pointers from `find_tool` stay valid for the whole
// run.
std::span<const ToolEntry> tool_table() {
  return kTools;
}

const ToolEntry* find_tool(std::string_view name) {
  for (const ToolEntry& tool : kTools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

bool tool_waits_for_approval(std::string_view name, const ToolContext& ctx) {
  const ToolEntry* tool = find_tool(name);
  // A name outside the table has nothing to approve: `run_tool` answers it with a failure text and
  // runs nothing.
  if (tool == nullptr) return false;
  switch (tool->approval) {
    case ToolApproval::never:
      return false;
    case ToolApproval::always:
      return true;
    case ToolApproval::outside_automatic_folder:
      // So `write_file` runs unasked in the session's automatic folder and waits in any other,
      // while `code` waits in both.
      return !ctx.auto_workspace;
  }
  return false;
}

}  // namespace varno
