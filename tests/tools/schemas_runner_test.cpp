/*
 * Checks which tool schemas are offered, which calls wait for approval, and how run_tool answers
 * good and bad arguments. One ToolContext steers all of it: workspace, selection and web_enabled
 * decide the offer, and auto_workspace decides whether write_file waits. The run cases attach
 * nothing at first, so apart from calculator they show how calls are refused.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tool_support.h"
#include "tools/require_arg.h"
#include "tools/tool_runner.h"
#include "tools/tool_table.h"

namespace varno {
namespace {

using nlohmann::json;
using testing::run_sync;

// Keeps the order of the list, so the comparisons below check order as well as membership.
std::vector<std::string> names(const json& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d["function"]["name"].get<std::string>());
  return out;
}

TEST(ToolSchemas, OffersToolsByContext) {
  ToolContext none;
  // An empty selection still counts as attached, so read_selection is offered; what hides it is
  // nullopt, as in files.
  ToolContext all{
      .workspace = "/tmp", .selection = "", .db = nullptr, .auto_workspace = false, .web_enabled = true};
  ToolContext files{.workspace = "/tmp",
                    .selection = std::nullopt,
                    .db = nullptr,
                    .auto_workspace = true,
                    .web_enabled = false};
  ToolContext web{.workspace = std::nullopt,
                  .selection = "s",
                  .db = nullptr,
                  .auto_workspace = false,
                  .web_enabled = true};
  using V = std::vector<std::string>;
  EXPECT_TRUE(tool_schemas(false, all).empty());
  EXPECT_EQ(names(tool_schemas(true, none)), V{"calculator"});
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(names(tool_schemas(all)), (V{"calculator", "read_selection", "list_dir", "read_file",
                                         "write_file", "code", "search", "fetch_url"}));
  EXPECT_EQ(names(tool_schemas(files)), (V{"calculator", "list_dir", "read_file", "write_file", "code"}));
  EXPECT_EQ(names(tool_schemas(web)), (V{"calculator", "read_selection", "search", "fetch_url"}));
}

TEST(ToolSchemas, SerializesWithSortedKeys) {
  ToolContext all{
      .workspace = "/tmp", .selection = "", .db = nullptr, .auto_workspace = false, .web_enabled = true};
  json list = tool_schemas(all);
  // nlohmann::json keeps object keys in sorted order, so description comes before name however the
  // schema was built, and the dump can be compared as one string.
  EXPECT_EQ(
      list[0].dump(),
      R"({"function":{"description":"Evaluate a deterministic arithmetic expression and return the numeric )"
      R"(result. Supports + - * / % ^, parentheses, and unary minus.","name":"calculator","parameters":)"
      R"({"properties":{"expression":{"description":"e.g. \"(2+3)*4/2\"","type":"string"}},)"
      R"("required":["expression"],"type":"object"}},"type":"function"})");
  // Positions follow the order tested above: 1 is read_selection, 2 list_dir, 4 write_file, 5 code
  // and 7 fetch_url.
  EXPECT_EQ(list[1]["function"]["parameters"].dump(), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(list[2]["function"]["parameters"]["properties"]["path"]["description"].get<std::string>().size(),
            58u);
  EXPECT_EQ(list[4]["function"]["parameters"]["required"].dump(), R"(["path","content"])");
  EXPECT_EQ(
      list[5]["function"]["parameters"].dump(),
      R"({"properties":{"language":{"description":"Only \"python\" is supported in v1.","enum":["python"],)"
      R"("type":"string"},"source":{"description":"The program source.","type":"string"}},)"
      R"("required":["source"],"type":"object"})");
  EXPECT_EQ(list[7]["function"]["parameters"].dump(),
            R"({"properties":{"url":{"type":"string"}},"required":["url"],"type":"object"})");
}

// Code always waits for the user, write_file only outside the session's automatic folder, the rest never.
TEST(ToolTable, NamesTheCallsThatWaitForApproval) {
  ToolContext chosen{
      .workspace = "/tmp", .selection = "", .db = nullptr, .auto_workspace = false, .web_enabled = true};
  // The two contexts differ in auto_workspace alone, so a changed answer for write_file can come
  // from nothing else.
  ToolContext automatic = chosen;
  automatic.auto_workspace = true;
  const std::vector<std::string> waits_in_chosen = {"write_file", "code"};
  for (const ToolEntry& tool : tool_table()) {
    const std::string name(tool.name);
    // Every table entry is asked, so a new tool that waits must be added to waits_in_chosen, or
    // this fails.
    EXPECT_EQ(tool_waits_for_approval(name, chosen),
              std::find(waits_in_chosen.begin(), waits_in_chosen.end(), name) != waits_in_chosen.end())
        << name;
    EXPECT_EQ(tool_waits_for_approval(name, automatic), name == "code") << name;
  }
  EXPECT_EQ(tool_table().size(), 8u);
  // Names match exactly. An unknown one does not wait, and run_tool refuses it as an unknown tool.
  EXPECT_FALSE(tool_waits_for_approval("Code", chosen));
  EXPECT_FALSE(tool_waits_for_approval("", chosen));
}

TEST(RequireStringArg, AcceptsOnlyStringMembers) {
  // Empty is a value, not a missing one; on success text carries the argument itself.
  EXPECT_EQ(require_string_arg(json{{"k", ""}}, "k").text, "");
  EXPECT_TRUE(require_string_arg(json{{"k", ""}}, "k").ok);
  // Arguments that are no object at all, such as an array or a bare string, get the same answer as
  // a missing member instead of an exception.
  for (const json& args :
       {json::object(), json{{"k", 42}}, json{{"k", nullptr}}, json{{"k", true}}, json{{"k", json::array()}},
        json{{"k", json::object()}}, json::array({"k"}), json("k")}) {
    auto r = require_string_arg(args, "k");
    EXPECT_FALSE(r.ok) << args.dump();
    EXPECT_EQ(r.text, "missing required string argument 'k'");
  }
}

TEST(RunTool, DispatchesAndReportsArgumentFaults) {
  ToolContext ctx{.workspace = std::nullopt,
                  .selection = std::nullopt,
                  .db = nullptr,
                  .auto_workspace = false,
                  .web_enabled = false};
  struct Case {
    const char* name;
    json args;
    bool ok;
    const char* text;
  };
  // The rows fix the order of the checks. A missing argument is reported before a missing context:
  // fetch_url without url says so although web is off. For code, source comes first, then the
  // language, then the workspace; a language that is not a string is passed over, which is why 3
  // gets as far as the workspace refusal.
  const Case cases[] = {
      {"calculator", {{"expression", "(2+3)*4/2"}}, true, "10"},
      {"calculator", {{"expression", "1/0"}}, false, "calculator: division by zero"},
      {"calculator", {{"expression", ""}}, false, "calculator: unexpected end of expression"},
      {"calculator", json::object(), false, "missing required string argument 'expression'"},
      {"calculator", {{"expression", 42}}, false, "missing required string argument 'expression'"},
      {"Calculator", {{"expression", "1"}}, false, "unknown tool: Calculator"},
      {"search ", {{"query", "x"}}, false, "unknown tool: search "},
      {"write_file", json::object(), false, "missing required string argument 'path'"},
      {"write_file", {{"path", "a"}}, false, "missing required string argument 'content'"},
      {"code", {{"language", "ruby"}}, false, "missing required string argument 'source'"},
      {"code",
       {{"language", 3}, {"source", "print(1)"}},
       false,
       "no workspace folder is attached; code execution is workspace-scoped"},
      {"code",
       {{"language", "ruby"}, {"source", "x"}},
       false,
       "unsupported language 'ruby'; only python is supported in v1"},
      {"read_selection", json::object(), false, "no selection is attached to this chat"},
      {"list_dir", {{"path", "."}}, false, "no workspace folder is attached to this chat"},
      {"search", {{"query", "x"}}, false, "web tools are off for this chat"},
      {"fetch_url", {{"url", "https://example.com/"}}, false, "web tools are off for this chat"},
      {"fetch_url", json::object(), false, "missing required string argument 'url'"},
  };
  for (const auto& c : cases) {
    ToolResult r = run_sync(run_tool(c.name, c.args, ctx));
    EXPECT_EQ(r.ok, c.ok) << c.name << " " << c.args.dump();
    EXPECT_EQ(r.text, c.text) << c.name << " " << c.args.dump();
  }
  // Attached but empty gives ok with no text, unlike the nullopt row in the table.
  ctx.selection = "";
  ToolResult empty = run_sync(run_tool("read_selection", json::object(), ctx));
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.text, "");
}

}  // namespace
}  // namespace varno
