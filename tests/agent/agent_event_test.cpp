// The exact JSON texts of the agent's events.
#include "agent/agent_event.h"

#include <gtest/gtest.h>

namespace varno {
namespace {

// Builds one event of each kind listed, some in variants, and compares the text event_text gives
// with the exact string expected. Whole strings are compared, so key order, spacing, escaping and
// number format all count: a time of 3200 must print as 3200.0, while the counts stay integers.
TEST(AgentEvent, TextsAreCompactWithSortedKeys) {
  // Keys are out of order at two depths, b before a and d before c, so sorting must reach objects
  // inside arrays too.
  const auto args = nlohmann::json::parse(R"({"b":1,"a":{"y":[2,{"d":0,"c":1}],"x":null}})");
  const struct {
    AgentEvent event;
    std::string text;
  } cases[] = {
      {DoneEvent{}, R"({"type":"done"})"},
      {DoneEvent{AnswerTimings{28, 14.5, 256, 3200}},
       R"({"timings":{"predicted_ms":3200.0,"predicted_n":256,"prompt_ms":14.5,"prompt_n":28},"type":"done"})"},
      {TokenEvent{"Hello"}, R"({"text":"Hello","type":"token"})"},
      {TokenEvent{"say \"hi\"\nüber"}, "{\"text\":\"say \\\"hi\\\"\\nüber\",\"type\":\"token\"}"},
      {ToolCallEvent{args, "id-1", "calc"},
       R"({"args":{"a":{"x":null,"y":[2,{"c":1,"d":0}]},"b":1},"callId":"id-1","name":"calc","type":"tool_call"})"},
      {ConfirmEvent{nlohmann::json::object(), "id-2", ""},
       R"({"args":{},"callId":"id-2","name":"","type":"confirm"})"},
      {ToolResultEvent{"id-3", "code", false, "user declined to run this tool"},
       R"({"callId":"id-3","name":"code","ok":false,"result":"user declined to run this tool","type":"tool_result"})"},
      {ErrorEvent{"no model is loaded"}, R"({"message":"no model is loaded","type":"error"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_text(c.event), c.text);
}

}  // namespace
}  // namespace varno
