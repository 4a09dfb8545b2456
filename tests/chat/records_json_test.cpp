// The JSON forms of the chat records, byte for byte.
#include "chat/records_json.h"

#include <gtest/gtest.h>

#include <limits>

namespace varno {
namespace {

Timestamp at(std::string_view text) {
  return parse_rfc3339(text).value();
}

TEST(ChatRecordsJson, SessionInDeclaredOrder) {
  ChatSession s;
  s.id = "s1";
  s.title = "T \"q\"";
  s.system_prompt = "";
  s.temperature = 0.7f;
  s.top_p = std::numeric_limits<float>::infinity();
  s.max_tokens = -5;
  s.web_enabled = true;
  s.created_at = at("2024-05-01T10:00:00Z");
  s.updated_at = at("2024-05-01T10:00:00.25Z");
  EXPECT_EQ(json::to_json(s),
            R"({"id":"s1","title":"T \"q\"","modelId":null,"systemPrompt":"","temperature":0.7,"topP":null,)"
            R"("maxTokens":-5,"workspace":null,"webEnabled":true,"autoApprove":false,)"
            R"("createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00.250Z"})");

  s.model_id = "";
  s.workspace = "/w";
  s.temperature = 0;
  s.top_p = 1;
  ChatMessage m;
  m.id = "m1";
  m.session_id = "s1";
  m.role = "assistant";
  m.content = "a\x01\x7f\xc3\xa9";
  m.tools = R"([{"name":"calc"}])";
  m.ordinal = 3;
  m.created_at = at("2024-05-01T10:00:00.000001Z");
  ChatSessionDetail d{s, {m}};
  EXPECT_EQ(json::to_json(d),
            R"({"id":"s1","title":"T \"q\"","modelId":"","systemPrompt":"","temperature":0.0,"topP":1.0,)"
            R"("maxTokens":-5,"workspace":"/w","webEnabled":true,"autoApprove":false,)"
            R"("createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00.250Z","messages":[)"
            R"({"id":"m1","sessionId":"s1","role":"assistant","content":"a\u0001)"
            "\x7f\xc3\xa9"
            R"(","reasoning":null,"tools":"[{\"name\":\"calc\"}]","ordinal":3,)"
            R"("createdAt":"2024-05-01T10:00:00.000001Z"}]})");
}

TEST(ChatRecordsJson, Summary) {
  ChatSessionSummary s{"s1", "New chat", std::nullopt, at("2024-05-01T10:00:00Z"), 0};
  EXPECT_EQ(
      json::to_json(s),
      R"({"id":"s1","title":"New chat","modelId":null,"messageCount":0,"updatedAt":"2024-05-01T10:00:00Z"})");
}

}  // namespace
}  // namespace varno
