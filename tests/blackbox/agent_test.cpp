// The agent routes as a client sees them: the real program, the stand-in inference server started
// through POST /api/runtime/start with a scripted chat answer, and a decision posted while the
// event stream is open.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "runtime/standin_env.h"
#include "support/agent_stream.h"
#include "support/eventually.h"
#include "support/fixture_server.h"
#include "support/gguf_writer.h"
#include "support/process_watch.h"
#include "support/test_client.h"
#include "support/varno_process.h"

namespace varno::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kBase = VarnoProcess::base_url();
// Up to 100 health checks: a loaded machine can take seconds to start the Python stand-in.
const std::string kTimings = "VARNO_TEST_HEALTH_TIMINGS=100,100,100,200,2,1000";

CurlResult post(const std::string& target, const std::string& body) {
  return curl_request("POST", kBase + target, {"Content-Type: application/json"}, body);
}

TEST(AgentApi, WithoutARunningModelTheStreamIsOneErrorEvent) {
  VarnoProcess server;
  const auto r = post("/api/chat/agent", R"({"messages":[]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  EXPECT_FALSE(r.header("Content-Length"));
  EXPECT_EQ(r.body, "data: {\"message\":\"no model is loaded\",\"type\":\"error\"}\n\n");

  // The body is still read first: a rejected body gets no stream.
  EXPECT_EQ(post("/api/chat/agent", R"({"systemPrompt":"x"})").status, 422);
  EXPECT_EQ(curl_request("POST", kBase + "/api/chat/agent", {"Content-Type: text/plain"}, "{}").status, 415);
  // Nothing waits under an unknown id.
  const auto d = post("/api/tools/decision", R"({"callId":"nope","approved":true})");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, R"({"ok":true,"data":false,"error":null})");
  EXPECT_EQ(post("/api/tools/decision", R"({"callId":"nope"})").status, 422);
}

TEST(AgentApi, TurnWithAnApprovedWriteThroughTheDecisionRoute) {
  StandinServer standin;
  TempDir models;
  TempDir workspace;
  const json script = json::parse(R"([
    [{"content": "Writing."},
     {"tool_call": {"index": 0, "id": "w1", "name": "write_file",
                    "arguments": "{\"path\":\"note.txt\",\"content\":\"approved\"}"}},
     {"finish_reason": "tool_calls"}],
    [{"content": "Done "}, {"content": "writing."}]
  ])");
  write_file(workspace.path() / "script.json", script.dump());
  VarnoProcess server({kTimings, "STANDIN_CHAT_SCRIPT=" + (workspace.path() / "script.json").string()});
  StopRuntimeAtEnd stop_runtime_at_end;
  ASSERT_NO_FATAL_FAILURE(start_runtime(kBase, write_tools_model(models.path())));

  const json body = {{"messages", {{{"role", "user"}, {"content", "write a note"}}}},
                     {"workspace", (workspace.path() / "out").string()}};
  std::filesystem::create_directories(workspace.path() / "out");
  std::string decision_answer;
  const auto stream = read_agent_stream(kBase, body.dump(), [&](const json& e) {
    if (e["type"] == "confirm") {
      decision_answer =
          post("/api/tools/decision", json({{"callId", e["callId"]}, {"approved", true}}).dump()).body;
    }
  });
  EXPECT_EQ(stream.status, 200);
  std::vector<std::string> types;
  for (const auto& e : stream.events) types.push_back(e["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"token", "tool_call", "confirm", "tool_result", "token", "token",
                                             "done"}))
      << stream.body;
  EXPECT_EQ(decision_answer, R"({"ok":true,"data":true,"error":null})");
  ASSERT_GE(stream.events.size(), 4u);
  EXPECT_EQ(stream.events[3]["ok"], true) << stream.events[3].dump();
  EXPECT_EQ(read_file(workspace.path() / "out" / "note.txt"), "approved");
  // The end carries the figures of the round that gave them (the stand-in's, beside its finish reason).
  EXPECT_TRUE(stream.body.ends_with(
      R"(data: {"timings":{"predicted_ms":1600.0,"predicted_n":128,"prompt_ms":7.0,"prompt_n":14},"type":"done"})"
      "\n\n"))
      << stream.body;
}

// A model whose text holds lone surrogates, as escapes of the stream's JSON (the three content steps
// "A", "\ud800", "C") and inside a tool call's argument text: each reads as U+FFFD and nothing around
// it is lost, neither the tokens beside it nor the call's other arguments.
TEST(AgentApi, LoneSurrogatesInTheModelsTextArriveAsReplacementCharacters) {
  StandinServer standin;
  TempDir models;
  TempDir dir;
  // Written as text: the stand-in reads "\ud800" into a lone surrogate and writes it back as that escape.
  write_file(dir.path() / "script.json", R"([
    [{"content": "A"}, {"content": "\ud800"}, {"content": "C"},
     {"tool_call": {"index": 0, "id": "c1", "name": "calculator",
                    "arguments": "{\"expression\":\"1+1\",\"note\":\"\\udfff\"}"}},
     {"finish_reason": "tool_calls"}],
    [{"content": "\udfffD"}]
  ])");
  VarnoProcess server({kTimings, "STANDIN_CHAT_SCRIPT=" + (dir.path() / "script.json").string()});
  StopRuntimeAtEnd stop_runtime_at_end;
  ASSERT_NO_FATAL_FAILURE(start_runtime(kBase, write_tools_model(models.path())));

  const json body = {{"messages", {{{"role", "user"}, {"content", "spell"}}}}};
  const auto stream = read_agent_stream(kBase, body.dump(), [](const json&) {});
  const std::string r = "\uFFFD";
  std::vector<std::string> seen;
  for (const auto& e : stream.events) {
    seen.push_back(e["type"].get<std::string>() +
                   (e.contains("text") ? " " + e["text"].get<std::string>() : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"token A", "token " + r, "token C", "tool_call", "tool_result",
                                            "token " + r + "D", "done"}))
      << stream.body;
  ASSERT_EQ(stream.events.size(), 7u);
  EXPECT_EQ(stream.events[3]["args"], json({{"expression", "1+1"}, {"note", r}}));
  EXPECT_EQ(stream.events[4]["result"], "2");
}

// A 2.5 kB PDF of a million saved graphics states, which holds about a gigabyte while it is read, in a
// turn beside an ordinary one: the first call ends in the aborted-extraction text, the second still
// reads, the turn ends, and the program itself stays small.
TEST(AgentApi, AHostilePdfEndsInAFailureTextAndTheProgramStaysSmall) {
  StandinServer standin;
  TempDir models;
  TempDir workspace;
  write_hostile_pdfs(workspace.path(), {"million_q.pdf", "plain.pdf"});
  const json script = json::parse(R"([
    [{"tool_call": {"index": 0, "id": "r1", "name": "read_file", "arguments": "{\"path\":\"million_q.pdf\"}"}},
     {"tool_call": {"index": 1, "id": "r2", "name": "read_file", "arguments": "{\"path\":\"plain.pdf\"}"}},
     {"finish_reason": "tool_calls"}],
    [{"content": "Read."}]
  ])");
  TempDir scripts;
  write_file(scripts.path() / "script.json", script.dump());
  VarnoProcess server({kTimings, "STANDIN_CHAT_SCRIPT=" + (scripts.path() / "script.json").string()});
  StopRuntimeAtEnd stop_runtime_at_end;
  ASSERT_NO_FATAL_FAILURE(start_runtime(kBase, write_tools_model(models.path())));

  const json body = {{"messages", {{{"role", "user"}, {"content", "read both"}}}},
                     {"workspace", workspace.path().string()}};
  const auto stream = read_agent_stream(kBase, body.dump(), [](const json&) {});
  std::vector<json> results;
  for (const auto& e : stream.events) {
    if (e["type"] == "tool_result") results.push_back(e);
  }
  ASSERT_EQ(results.size(), 2u) << stream.body;
  EXPECT_EQ(results[0]["ok"], false);
  EXPECT_EQ(results[0]["result"], "could not parse the PDF (it may be malformed or encrypted)");
  EXPECT_EQ(results[1]["ok"], true);
  EXPECT_EQ(results[1]["result"], "Plain text here");
  ASSERT_FALSE(stream.events.empty());
  EXPECT_EQ(stream.events.back()["type"], "done") << stream.body;
  const long rss = resident_mib(server.pid());
  EXPECT_GT(rss, 0);
  EXPECT_LT(rss, 200);
  EXPECT_EQ(process_maps(server.pid()).find("libpoppler"), std::string::npos);
}

// A hostile model: argument text nested 100,000 deep (100 kB of brackets) and calculator expressions
// with 50,000 nested parentheses or signs. Each call ends in its ordinary failure form (the empty-object
// argument, a calculator failure text), the turn goes on to "done" and the program still answers.
TEST(AgentApi, DeeplyNestedToolCallsFailAsOrdinaryCalls) {
  StandinServer standin;
  TempDir models;
  TempDir dir;
  const std::string brackets = std::string(50000, '[') + std::string(50000, ']');
  const std::string parens = std::string(50000, '(') + "1" + std::string(50000, ')');
  const std::string signs = std::string(50001, '-') + "1";
  auto call = [](int index, const std::string& arguments) {
    return json{{"tool_call", {{"index", index}, {"name", "calculator"}, {"arguments", arguments}}}};
  };
  const json script = json::array({
      json::array({call(0, brackets), call(1, json({{"expression", parens}}).dump()),
                   call(2, json({{"expression", signs}}).dump()), json{{"finish_reason", "tool_calls"}}}),
      json::array({json{{"content", "Still here."}}}),
  });
  write_file(dir.path() / "script.json", script.dump());
  VarnoProcess server({kTimings, "STANDIN_CHAT_SCRIPT=" + (dir.path() / "script.json").string()});
  StopRuntimeAtEnd stop_runtime_at_end;
  ASSERT_NO_FATAL_FAILURE(start_runtime(kBase, write_tools_model(models.path())));

  const json body = {{"messages", {{{"role", "user"}, {"content", "compute"}}}}};
  const auto stream = read_agent_stream(kBase, body.dump(), [](const json&) {});
  EXPECT_EQ(stream.status, 200);
  std::vector<std::string> types;
  for (const auto& e : stream.events) types.push_back(e["type"]);
  ASSERT_EQ(types, (std::vector<std::string>{"tool_call", "tool_result", "tool_call", "tool_result",
                                             "tool_call", "tool_result", "token", "done"}))
      << stream.body.substr(0, 2000);
  EXPECT_EQ(stream.events[0]["args"], json::object());
  EXPECT_EQ(stream.events[1]["ok"], false);
  EXPECT_EQ(stream.events[1]["result"], "missing required string argument 'expression'");
  EXPECT_EQ(stream.events[2]["args"]["expression"], parens);
  EXPECT_EQ(stream.events[3]["ok"], false);
  EXPECT_EQ(stream.events[3]["result"], "calculator: parentheses nested more than 256 levels deep");
  EXPECT_EQ(stream.events[5]["ok"], true);
  EXPECT_EQ(stream.events[5]["result"], "-1");
  EXPECT_EQ(stream.events[6]["text"], "Still here.");

  EXPECT_TRUE(server.running());
  const auto status = curl_request("GET", kBase + "/api/runtime/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(json::parse(status.body)["data"]["kind"], "running");
}

}  // namespace
}  // namespace varno::testing
