// Whole agent turns against the stand-in inference server with scripted answers and real tools.
#include "agent/agent_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "base/paths.h"
#include "base/runtime.h"
#include "standin_chat.h"
#include "support/temp_home.h"

namespace varno {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Plays a whole agent turn against a scripted server and checks it from both ends: the events a
// client reads and the request bodies the server received. A script holds one answer for each
// request expected, built by hand or with tool_turn and calc. The fixture's run() starts the turn,
// acts as the client, answers confirm events through the shared approvals and returns both records
// in this struct once the turn's task has ended.
struct TurnLog {
  std::vector<json> events;
  std::vector<json> requests;
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"]);
    return out;
  }
  std::vector<json> of_type(const std::string& type) const {
    std::vector<json> out;
    for (const auto& e : events)
      if (e["type"] == type) out.push_back(e);
    return out;
  }
};

// What the interface does with a "confirm" event: a decision, or nothing (the wait runs out).
using Decider = std::function<std::optional<bool>(const json& confirm)>;

class AgentTurn : public ::testing::Test {
 protected:
  // Gives the defaults a test then alters. The event channel is left unset because run() makes it
  // on its own runtime, and approvals is the fixture's object, so a decision made in run() reaches
  // the waiting turn.
  AgentInputs inputs(const testing::ChatStandin& standin) {
    AgentInputs in;
    in.messages = {{"user", "hi"}};
    in.approvals = approvals;
    in.port = standin.port();
    in.api_key = standin.key();
    in.supports_tools = true;
    // Short, since a confirm left unanswered holds the turn for this long.
    in.approval_timeout = 100ms;
    return in;
  }

  // With the default read_events the log never reaches the count, so reading goes on to the end
  // item. A value of 1 makes the client leave after the first event.
  TurnLog run(const testing::ChatStandin& standin, AgentInputs in, Decider decide = {},
              std::size_t read_events = SIZE_MAX) {
    Runtime rt(2);
    TurnLog log;
    rt.block_on([&]() -> asio::awaitable<void> {
      auto events = make_event_channel(co_await asio::this_coro::executor);
      in.events = events;
      // Shared between the spawned task and the polling below, which may run on different threads
      // of the runtime; hence atomic.
      auto finished = std::make_shared<std::atomic<bool>>(false);
      // The lambda takes its data as parameters, not captures: parameters live in the coroutine's
      // frame, while captures would die with the temporary lambda as soon as this statement ends.
      Runtime::current().spawn(
          [](AgentInputs args, std::shared_ptr<std::atomic<bool>> flag) -> asio::awaitable<void> {
            co_await spawn_agent_task(std::move(args));
            *flag = true;
          }(std::move(in), finished));
      for (;;) {
        const EventChannel::Item item = co_await events->take();
        if (item.end) break;
        log.events.push_back(json::parse(item.text));
        // Compared after the push, so the log holds exactly read_events entries when the client
        // leaves.
        if (log.events.size() == read_events) {
          events->end_reading();  // the client goes away
          break;
        }
        const json& e = log.events.back();
        if (e["type"] == "confirm" && decide) {
          // An empty decision sends nothing, which leaves the turn to its approval timeout.
          if (auto d = decide(e)) approvals->decide(e["callId"], *d);
        }
      }
      // The task outlives a client that has gone; keep the runtime until it ends.
      asio::steady_timer tick(co_await asio::this_coro::executor);
      while (!*finished) {
        tick.expires_after(10ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
    }());
    // Read after the task has ended, so a request sent late in the turn is counted as well.
    log.requests = standin.chat_requests();
    return log;
  }

  testing::TempHome home;
  std::shared_ptr<PendingApprovals> approvals = std::make_shared<PendingApprovals>();
};

// Scripts one answer that asks for tools: the text if there is any, then the calls in the order
// given, then the finish reason.
json tool_turn(std::vector<json> calls, const std::string& text = "") {
  json steps = json::array();
  if (!text.empty()) steps.push_back({{"content", text}});
  for (auto& c : calls) steps.push_back({{"tool_call", std::move(c)}});
  steps.push_back({{"finish_reason", "tool_calls"}});
  return steps;
}

// The arguments are JSON packed into a string, as the chat format carries them: "6*7" becomes the
// text {"expression":"6*7"}. Without an id the key is left out altogether.
json calc(int index, const std::string& expr, std::optional<std::string> id = std::nullopt) {
  json c = {{"index", index}, {"name", "calculator"}, {"arguments", json({{"expression", expr}}).dump()}};
  if (id) c["id"] = *id;
  return c;
}

// The system prompt must arrive with its outer spaces intact, and tools are offered even though
// the answer uses none.
TEST_F(AgentTurn, PlainAnswerIsOneRequestWithTokensThenDone) {
  testing::ChatStandin standin(json::parse(R"([[{"content":"Hel"},{"content":"lo"}]])"));
  auto in = inputs(standin);
  in.system_prompt = " Be brief. ";
  in.settings = ChatSettings{99, 1.0f, 0.5f};
  const auto log = run(standin, std::move(in));
  EXPECT_EQ(log.types(), (std::vector<std::string>{"token", "token", "done"}));
  EXPECT_EQ(log.events.back(), json({{"type", "done"}}));  // the answer gave no figures
  EXPECT_EQ(log.events[0]["text"], "Hel");
  ASSERT_EQ(log.requests.size(), 1u);
  const json& req = log.requests[0];
  EXPECT_EQ(req["messages"],
            json::parse(R"([{"content":" Be brief. ","role":"system"},{"content":"hi","role":"user"}])"));
  EXPECT_EQ(req["max_tokens"], 99);
  EXPECT_EQ(req["tool_choice"], "auto");
  EXPECT_TRUE(req["tools"].is_array() && !req["tools"].empty());
}

TEST_F(AgentTurn, CalculatorCallGoesBackToTheModel) {
  testing::ChatStandin standin(
      json::array({tool_turn({calc(0, "6*7", "c-1")}, "Computing."), json::parse(R"([{"content":"42."}])")}));
  const auto log = run(standin, inputs(standin));
  EXPECT_EQ(log.types(), (std::vector<std::string>{"token", "tool_call", "tool_result", "token", "done"}));
  const json& call = log.events[1];
  const json& result = log.events[2];
  EXPECT_EQ(call["name"], "calculator");
  EXPECT_EQ(call["args"], json({{"expression", "6*7"}}));
  // Events carry a 36-character id of the agent's own, not the model's "c-1"; the messages sent
  // back to the model keep "c-1".
  EXPECT_EQ(call["callId"].get<std::string>().size(), 36u);
  EXPECT_EQ(result["callId"], call["callId"]);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["result"], "42");
  ASSERT_EQ(log.requests.size(), 2u);
  const json& messages = log.requests[1]["messages"];
  // The user's message, the assistant's call and the tool's result, in that order.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], json::parse(R"({"content":"Computing.","role":"assistant","tool_calls":[
      {"function":{"arguments":"{\"expression\":\"6*7\"}","name":"calculator"},"id":"c-1","type":"function"}]})"));
  EXPECT_EQ(messages[2], json::parse(R"({"content":"42","role":"tool","tool_call_id":"c-1"})"));
}

// The end of the turn carries the inference server's figures of its answers, summed over the rounds that
// gave them.
TEST_F(AgentTurn, TheEndCarriesTheFiguresOfEveryRound) {
  // A raw stream chunk with no choices, just timings; the blank line ends the event.
  auto figures = [](const std::string& timings) {
    return json{{"raw", "data: {\"choices\":[],\"timings\":" + timings + "}\n\n"}};
  };
  json first = tool_turn({calc(0, "1+1")});
  // Put after the finish reason so that these are the round's last timings, the ones that count.
  first.push_back(figures(R"({"prompt_n":20,"prompt_ms":10.0,"predicted_n":8,"predicted_ms":100.0})"));
  const json second = json::array({json{{"content", "2."}}, json{{"finish_reason", "stop"}}});
  testing::ChatStandin standin(json::array({first, second}));
  const auto log = run(standin, inputs(standin));
  ASSERT_EQ(log.types(), (std::vector<std::string>{"tool_call", "tool_result", "token", "done"}));
  // The second round's are the stand-in's own (its last chunk's): 14 in 7 ms, 128 in 1600 ms.
  EXPECT_EQ(log.events.back(), json::parse(R"({"timings":{"predicted_ms":1700,"predicted_n":136,
      "prompt_ms":17,"prompt_n":34},"type":"done"})"));
}

// A malformed call still gets its own result, so the model sees an answer to every call it made
// and the turn goes on to a second request.
TEST_F(AgentTurn, CallsWithoutIdsNamesOrJsonArguments) {
  json nameless = {{"index", 1}, {"arguments", "{}"}};
  json bad_args = {{"index", 2}, {"name", "calculator"}, {"arguments", "not json"}};
  testing::ChatStandin standin(json::array({tool_turn({calc(0, "1+1"), nameless, bad_args}), json::array()}));
  const auto log = run(standin, inputs(standin));
  const auto calls = log.of_type("tool_call");
  const auto results = log.of_type("tool_result");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(calls[1]["name"], "");
  EXPECT_EQ(results[1]["result"], "tool call had no name");
  EXPECT_EQ(results[1]["ok"], false);
  // The event shows an empty object for arguments that do not parse, while the message to the
  // model repeats the raw text, checked below.
  EXPECT_EQ(calls[2]["args"], json::object());
  EXPECT_EQ(results[2]["ok"], false);
  ASSERT_EQ(log.requests.size(), 2u);
  const json& messages = log.requests[1]["messages"];
  const json& tool_calls = messages[1]["tool_calls"];
  // A missing id is made from the call's position, and the tool message must use the same one to
  // match.
  EXPECT_EQ(tool_calls[0]["id"], "call_0");
  EXPECT_EQ(tool_calls[1]["id"], "call_1");
  EXPECT_EQ(tool_calls[2]["function"]["arguments"], "not json");
  EXPECT_EQ(messages[2]["tool_call_id"], "call_0");
  EXPECT_EQ(messages[3]["tool_call_id"], "call_1");
  EXPECT_EQ(messages[3]["content"], "ERROR: tool call had no name");
}

// Refusal and silence must end alike: no file, and the same text in the event and, with an ERROR
// prefix, in the model's message.
TEST_F(AgentTurn, WriteOutsideTheAutomaticFolderWaitsForApproval) {
  testing::TempDir folder;
  auto write = [](int index, const std::string& path) {
    return json{{"index", index},
                {"name", "write_file"},
                {"arguments", json({{"path", path}, {"content", "x"}}).dump()}};
  };
  const struct {
    std::optional<bool> decision;
    bool written;
  } cases[] = {{true, true}, {false, false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    testing::ChatStandin standin(json::array({tool_turn({write(0, "out.txt")}), json::array()}));
    auto in = inputs(standin);
    // Blanks around the setting check that it is trimmed before use.
    in.workspace = "  " + folder.path().string() + "\t";
    // The cases share one folder; the file written by the approved case would otherwise make the
    // later two fail.
    std::filesystem::remove(folder.path() / "out.txt");
    const auto log = run(standin, std::move(in), [&](const json&) { return c.decision; });
    EXPECT_EQ(log.types(), (std::vector<std::string>{"tool_call", "confirm", "tool_result", "done"}));
    EXPECT_EQ(log.events[1]["callId"], log.events[0]["callId"]);
    EXPECT_EQ(log.events[1]["args"], log.events[0]["args"]);
    EXPECT_EQ(log.events[2]["ok"], c.written);
    EXPECT_EQ(std::filesystem::exists(folder.path() / "out.txt"), c.written);
    if (!c.written) {
      EXPECT_EQ(log.events[2]["result"], "user declined to run this tool");
      EXPECT_EQ(log.requests.at(1)["messages"][2]["content"], "ERROR: user declined to run this tool");
    }
    // Nothing may stay pending, even when the wait ran out without a decision.
    EXPECT_EQ(approvals->size(), 0u);
  }
}

// The session id with no workspace set selects the automatic folder. The decider refuses
// everything, so the file can exist only if the write never asked.
TEST_F(AgentTurn, AutomaticFolderWritesWithoutAskingButCodeStillAsks) {
  const std::string session = "0b8a3a5e-5a8e-4a53-9a52-7f3f1f0f6c11";
  json code = {{"index", 1}, {"name", "code"}, {"arguments", R"x({"source":"print(1)"})x"}};
  json write = {{"index", 0}, {"name", "write_file"}, {"arguments", R"({"path":"a.txt","content":"hi"})"}};
  testing::ChatStandin standin(json::array({tool_turn({write, code}), json::array()}));
  auto in = inputs(standin);
  in.session_id = session;
  const auto log = run(standin, std::move(in), [](const json&) { return false; });
  EXPECT_EQ(log.types(), (std::vector<std::string>{"tool_call", "tool_result", "tool_call", "confirm",
                                                   "tool_result", "done"}));
  EXPECT_EQ(log.events[3]["name"], "code");
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "workspace" / session / "a.txt"));

  // With auto-approval nothing asks.
  testing::ChatStandin again(json::array({tool_turn({code}), json::array()}));
  auto in2 = inputs(again);
  in2.session_id = session;
  in2.auto_approve = true;
  const auto log2 = run(again, std::move(in2));
  EXPECT_TRUE(log2.of_type("confirm").empty());
}

// The second round asks for the same calculation again. It is not run; the model is asked once
// more without tools and must answer in text.
TEST_F(AgentTurn, RepeatedCallsSwitchToolsOffForTheLastRequest) {
  testing::ChatStandin standin(json::array(
      {tool_turn({calc(0, "1+1")}), tool_turn({calc(0, "1+1")}), json::parse(R"([{"content":"2"}])")}));
  const auto log = run(standin, inputs(standin));
  EXPECT_EQ(log.of_type("tool_result").size(), 1u);
  ASSERT_EQ(log.requests.size(), 3u);
  EXPECT_TRUE(log.requests[1].contains("tools"));
  EXPECT_FALSE(log.requests[2].contains("tools"));
  EXPECT_FALSE(log.requests[2].contains("tool_choice"));
  // User, assistant and tool message from the first round.
  EXPECT_EQ(log.requests[2]["messages"].size(), 3u);  // the repeated round added nothing
  EXPECT_EQ(log.types().back(), "done");
}

TEST_F(AgentTurn, AtMostEightRequestsAndTheLastOffersNoTools) {
  json script = json::array();
  // The expressions differ, 0+1 to 7+1, so the rule on repeated calls does not end the turn early.
  for (int i = 0; i < 8; ++i) script.push_back(tool_turn({calc(0, std::to_string(i) + "+1")}));
  testing::ChatStandin standin(script);
  const auto log = run(standin, inputs(standin));
  ASSERT_EQ(log.requests.size(), 8u);
  // Requests 0 to 6 offer tools and their calls run, which gives the seven results below.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(log.requests[i].contains("tools")) << i;
  EXPECT_FALSE(log.requests[7].contains("tools"));
  EXPECT_EQ(log.of_type("tool_result").size(), 7u);  // the eighth answer's call is ignored
  EXPECT_EQ(log.types().back(), "done");
}

// The script contains a tool call all the same; it must be neither run nor reported.
TEST_F(AgentTurn, WithoutToolSupportTheFirstAnswerEndsTheTurn) {
  testing::ChatStandin standin(json::array({tool_turn({calc(0, "1+1")}, "hm")}));
  auto in = inputs(standin);
  in.supports_tools = false;
  const auto log = run(standin, std::move(in));
  EXPECT_EQ(log.types(), (std::vector<std::string>{"token", "done"}));
  ASSERT_EQ(log.requests.size(), 1u);
  EXPECT_FALSE(log.requests[0].contains("tools"));
}

// The error takes the place of the done event; it does not come before one.
TEST_F(AgentTurn, ModelFailureEndsTheTurnWithOneError) {
  testing::ChatStandin standin(json::parse(R"([{"status":503,"body":"Loading model"}])"));
  const auto log = run(standin, inputs(standin));
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0],
            json::parse(R"({"type":"error","message":"model returned HTTP 503: Loading model"})"));
}

TEST_F(AgentTurn, ClientGoneDuringTheFirstRoundMeansNoFurtherRequest) {
  // The pause gives the client time to leave before the round's tool call arrives.
  json steps = json::parse(R"([{"content":"a"},{"content":"b","sleep_ms":100},{"content":"c"}])");
  for (auto& s : tool_turn({calc(0, "1+1")})) steps.push_back(s);
  testing::ChatStandin standin(json::array({steps, json::array()}));
  const auto log = run(standin, inputs(standin), {}, 1);
  EXPECT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.requests.size(), 1u);
}

// A setting that is not blank wins over the session; a blank one counts as unset.
TEST(TurnWorkspace, FolderFromSettingOrSession) {
  testing::TempHome home;
  EXPECT_EQ(turn_workspace(std::string(" /srv/w \t"), std::string("s1")).folder, "/srv/w");
  EXPECT_FALSE(turn_workspace(std::string(" /srv/w"), std::nullopt).automatic);
  const auto automatic = turn_workspace(std::string(" \t"), std::string("abc-1_2"));
  EXPECT_TRUE(automatic.automatic);
  EXPECT_EQ(automatic.folder, (data_dir() / "workspace" / "abc-1_2").string());
  EXPECT_TRUE(std::filesystem::is_directory(*automatic.folder));
  // Separators, a colon, dot names and an empty name give no folder at all, not a cleaned-up one.
  for (std::string bad : {"a/b", "a\\b", "c:", "..", ".", ""}) {
    const auto none = turn_workspace(std::nullopt, bad);
    EXPECT_FALSE(none.folder) << bad;
    EXPECT_FALSE(none.automatic);
  }
  EXPECT_FALSE(turn_workspace(std::nullopt, std::nullopt).folder);
}

TEST(TextForModel, LongTextsAreCutByCharacters) {
  const std::string note = "\n[... tool result truncated for length ...]";
  EXPECT_EQ(text_for_model(true, std::string(12000, 'a')), std::string(12000, 'a'));
  // The note comes on top of the 12,000 characters kept.
  EXPECT_EQ(text_for_model(true, std::string(12001, 'a')), std::string(12000, 'a') + note);
  std::string wide;
  for (int i = 0; i < 12000; ++i) wide += "é";
  EXPECT_EQ(text_for_model(true, wide), wide);  // 24,000 bytes, not cut
  // The prefix counts towards the limit: 7+11995=12002 is over, so 12000-7=11993 letters stay.
  EXPECT_EQ(text_for_model(false, std::string(11995, 'e')), "ERROR: " + std::string(11993, 'e') + note);
  EXPECT_EQ(text_for_model(false, "boom"), "ERROR: boom");
}

}  // namespace
}  // namespace varno
