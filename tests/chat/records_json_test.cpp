// The JSON forms of the chat records, byte for byte.
#include "chat/records_json.h"

#include <gtest/gtest.h>

#include <limits>

namespace varno {
namespace {

// The result is unwrapped with value(), so each literal passed in must be readable RFC 3339 text.
Timestamp at(std::string_view text) {
  return parse_rfc3339(text).value();
}

// The strings are compared whole, so a moved key or a stray space fails as surely as a wrong
// value. The first session leaves modelId, workspace and autoApprove unset, which pins their
// defaults: null, null and false.
TEST(ChatRecordsJson, SessionInDeclaredOrder) {
  ChatSession s;
  s.id = "s1";
  s.title = "T \"q\"";
  s.system_prompt = "";
  // The text must be the shortest one that names the 32-bit float. Widening to double before
  // formatting would print about 0.69999999 instead of 0.7.
  s.temperature = 0.7f;
  // JSON has no number for infinity, so the key stays and its value becomes null.
  s.top_p = std::numeric_limits<float>::infinity();
  s.max_tokens = -5;
  s.web_enabled = true;
  s.created_at = at("2024-05-01T10:00:00Z");
  // Fraction digits come in groups of three: none for a whole second, .250 for this quarter
  // second, and six for the microsecond used by the message below.
  s.updated_at = at("2024-05-01T10:00:00.25Z");
  EXPECT_EQ(json::to_json(s),
            R"({"id":"s1","title":"T \"q\"","modelId":null,"systemPrompt":"","temperature":0.7,"topP":null,)"
            R"("maxTokens":-5,"workspace":null,"webEnabled":true,"autoApprove":false,)"
            R"("createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00.250Z"})");

  // An empty string is a value and is written as "", unlike the absent model above, which gave
  // null.
  s.model_id = "";
  s.workspace = "/w";
  // Whole-number floats keep a decimal part, so 0 and 1 come out as 0.0 and 1.0.
  s.temperature = 0;
  s.top_p = 1;
  ChatMessage m;
  m.id = "m1";
  m.session_id = "s1";
  m.role = "assistant";
  // Only the control byte 0x01 is escaped here. 0x7f and the two UTF-8 bytes pass through raw, so
  // the expected text leaves its raw literal for them, as raw literals do not read \x escapes.
  m.content = "a\x01\x7f\xc3\xa9";
  // Tools is JSON text kept in a string. It is written as a quoted, escaped string, not nested as
  // an array.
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

// The list's pre-formed form of a row is the writer's form of the same summary, byte for byte.
TEST(ChatRecordsJson, SummaryFromTheRowIsTheWritersForm) {
  struct Case {
    std::string_view title;
    std::optional<std::string_view> model;
    std::int64_t count;
    std::string_view stored_time;
  };
  // The rows mix absent and empty models, both ends of the 64-bit range, control bytes, multi-byte
  // characters, a nine-digit fraction, a non-UTC offset and a leap second. In the last title a
  // quote follows exactly eight plain bytes, and a backslash follows eight more as the final byte.
  const Case cases[] = {
      {"New chat", std::nullopt, 0, "2026-01-02T03:04:05.120+00:00"},
      {"quote \" and backslash \\ / }{][", "", -1, "2026-01-02T03:04:05+00:00"},
      {"tab\tnew\nline\r\b\f\x01\x1f\x7f", "llama-3.2-1b", std::numeric_limits<std::int64_t>::max(),
       "2026-01-02T03:04:05.123456789+00:00"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80 \xe2\x80\xa8", "m \"q\"",
       std::numeric_limits<std::int64_t>::min(), "2026-01-02 03:04:05Z"},
      {"", std::nullopt, 7, "2026-01-02T05:04:05.25+02:00"},
      {"12345678\"12345678\\", std::nullopt, 2, "1999-12-31T23:59:60+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ChatSessionSummaryView v{"00000000-0000-0000-0000-000000000001", c.title, c.model, c.stored_time,
                             c.count};
    // The same data goes through owned strings and a parsed time. The stored 05:04:05.25+02:00 is
    // the instant 03:04:05.25 UTC, and both routes must print it alike.
    ChatSessionSummary s{std::string(v.id), std::string(c.title),
                         c.model ? std::optional<std::string>(*c.model) : std::nullopt,
                         parse_stored_time(c.stored_time), c.count};
    // Starting with a bracket shows that the call adds to the end of the buffer and keeps what was
    // there.
    std::string appended = "[";
    append_chat_session_summary(appended, v);
    EXPECT_EQ(appended, "[" + json::to_json(s));
  }
}

// The detail's pre-formed form of a message row is the writer's form of the same message, byte for byte,
// and tells when its stored time does not read.
TEST(ChatRecordsJson, MessageFromTheRowIsTheWritersForm) {
  struct Case {
    std::string_view content;
    std::optional<std::string_view> reasoning;
    std::optional<std::string_view> tools;
    std::int64_t ordinal;
    std::string_view stored_time;
  };
  const Case cases[] = {
      {"hi", std::nullopt, std::nullopt, 0, "2026-01-02T03:04:05.120+00:00"},
      {"", "", "", -1, "2026-01-02T03:04:05+00:00"},
      {"tab\tnew\nline\r\b\f\x01\x1f\x7f \" \\ / }{][", "thinking \"hard\"",
       R"([{"name":"calc","a":"\"x\""}])", std::numeric_limits<std::int64_t>::max(),
       "2026-01-02T03:04:05.123456789+00:00"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80 \xe2\x80\xa8", std::nullopt, "[]",
       std::numeric_limits<std::int64_t>::min(), "2026-01-02 03:04:05Z"},
      {"x", std::nullopt, std::nullopt, 7, "2026-01-02T05:04:05.25+02:00"},
      {"y", "r", std::nullopt, 2, "1999-12-31T23:59:60+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ChatMessageView v{"m1",        "00000000-0000-0000-0000-000000000001",
                      "assistant", c.content,
                      c.reasoning, c.tools,
                      c.ordinal,   c.stored_time};
    // Keeps absent and empty apart: nullopt stays nullopt, while "" becomes an empty string.
    auto copy = [](std::optional<std::string_view> t) {
      return t ? std::optional<std::string>(*t) : std::nullopt;
    };
    ChatMessage m{std::string(v.id),   std::string(v.session_id),
                  std::string(v.role), std::string(c.content),
                  copy(c.reasoning),   copy(c.tools),
                  c.ordinal,           parse_stored_time(c.stored_time)};
    std::string appended = "[";
    // The return value says whether the stored time could be read, and the leap second 23:59:60
    // counts as readable.
    EXPECT_TRUE(append_chat_message(appended, v));
    EXPECT_EQ(appended, "[" + json::to_json(m));
  }

  // A time that does not read is written as the current time, and said so.
  ChatMessageView v{"m1", "s", "user", "x", std::nullopt, std::nullopt, 0, "garbage"};
  std::string appended;
  // Taken before the append, so the time written there cannot be earlier unless the clock steps
  // back or the writer drops digits.
  const Timestamp before = now_utc();
  EXPECT_FALSE(append_chat_message(appended, v));
  // 13 is the length of the searched key with its colon and opening quote. Cutting the last two
  // characters below removes the closing quote and brace, which works because createdAt is the
  // last key.
  const auto json_time = appended.substr(appended.find(R"("createdAt":")") + 13);
  EXPECT_GE(parse_rfc3339(json_time.substr(0, json_time.size() - 2)).value(), before);
}

}  // namespace
}  // namespace varno
