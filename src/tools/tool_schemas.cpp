#include "tools/tool_runner.h"

namespace varno {
namespace {

using nlohmann::json;

json string_arg(const char* description) {
  return {{"description", description}, {"type", "string"}};
}
json bare_string() {
  return {{"type", "string"}};
}

json params(json properties, std::vector<std::string> required) {
  json p = {{"properties", std::move(properties)}, {"type", "object"}};
  if (!required.empty()) p["required"] = required;
  return p;
}

}  // namespace

json tool_definition(const std::string& name, const std::string& description, const json& parameters) {
  return {{"function", {{"description", description}, {"name", name}, {"parameters", parameters}}},
          {"type", "function"}};
}

json tool_schemas(bool supports_tools, const ToolContext& ctx) {
  json list = json::array();
  if (!supports_tools) return list;
  list.push_back(tool_definition(
      "calculator",
      "Evaluate a deterministic arithmetic expression and return the numeric result. Supports + - * / % ^, "
      "parentheses, and unary minus.",
      params({{"expression", string_arg("e.g. \"(2+3)*4/2\"")}}, {"expression"})));
  if (ctx.selection) {
    list.push_back(tool_definition(
        "read_selection", "Return the text the user attached as the current selection for this chat.",
        params(json::object(), {})));
  }
  if (ctx.workspace) {
    list.push_back(tool_definition(
        "list_dir",
        "List the entries (name, kind, size) of a directory inside the attached workspace folder.",
        params({{"path", string_arg("Path relative to the workspace root. Use \".\" for the root.")}},
               {"path"})));
    list.push_back(
        tool_definition("read_file",
                        "Read a UTF-8 text file inside the attached workspace folder and return its contents "
                        "(truncated if very "
                        "large).",
                        params({{"path", string_arg("Path relative to the workspace root.")}}, {"path"})));
    list.push_back(tool_definition("write_file",
                                   "Create or overwrite a UTF-8 text file inside the attached workspace "
                                   "folder. Requires user confirmation.",
                                   params({{"path", string_arg("Path relative to the workspace root.")},
                                           {"content", string_arg("Full file contents to write.")}},
                                          {"path", "content"})));
    json language = string_arg("Only \"python\" is supported in v1.");
    language["enum"] = json::array({"python"});
    list.push_back(tool_definition(
        "code",
        "Run a short Python 3 program with its working directory set to the attached workspace folder, and "
        "return "
        "stdout+stderr. Requires user confirmation.",
        params({{"language", language}, {"source", string_arg("The program source.")}}, {"source"})));
  }
  if (ctx.web_enabled) {
    list.push_back(tool_definition(
        "search", "Search the web (DuckDuckGo) and return the top results (title, URL, snippet).",
        params({{"query", bare_string()}}, {"query"})));
    list.push_back(tool_definition(
        "fetch_url",
        "Fetch a URL over HTTP(S) and return its text content (HTML stripped, truncated if large).",
        params({{"url", bare_string()}}, {"url"})));
  }
  return list;
}

json tool_schemas(const ToolContext& ctx) {
  return tool_schemas(true, ctx);
}

}  // namespace varno
