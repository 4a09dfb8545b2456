/*
 * Builds the JSON list of tool definitions for one turn by passing the constant tool table through
 * each entry's `offered` test, in table order.
 */
#include "tools/tool_runner.h"
#include "tools/tool_table.h"

namespace varno {

using nlohmann::json;

json tool_definition(const std::string& name, const std::string& description, const json& parameters) {
  // A braced list whose elements are all pairs starting with a string becomes a JSON object.
  return {{"function", {{"description", description}, {"name", name}, {"parameters", parameters}}},
          {"type", "function"}};
}

json tool_schemas(bool supports_tools, const ToolContext& ctx) {
  json list = json::array();
  if (!supports_tools) return list;
  for (const ToolEntry& tool : tool_table()) {
    if (tool.offered(ctx)) {
      list.push_back(
          tool_definition(std::string(tool.name), std::string(tool.description), tool.parameters()));
    }
  }
  return list;
}

json tool_schemas(const ToolContext& ctx) {
  return tool_schemas(true, ctx);
}

}  // namespace varno
