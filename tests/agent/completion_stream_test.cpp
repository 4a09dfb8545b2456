// Reading the streamed chat-completions answer and writing the request body.
#include "agent/completion_stream.h"

#include <gtest/gtest.h>

namespace varno {
namespace {

std::string data_line(const nlohmann::json& delta, std::string_view end = "\n") {
  return "data: " + nlohmann::json({{"choices", {{{"delta", delta}, {"index", 0}}}}}).dump() +
         std::string(end);
}

TEST(CompletionStream, LinesAreHandledOnlyOnceComplete) {
  CompletionStream s;
  // A multi-byte letter split across chunks, a CR LF ending, no space after the colon.
  const std::string line = data_line({{"content", "für"}}, "\r\n");
  const auto cut = line.find("ü") + 1;
  EXPECT_TRUE(s.feed(line.substr(0, cut)).empty());
  EXPECT_EQ(s.feed(line.substr(cut)), std::vector<std::string>{"für"});
  EXPECT_EQ(s.feed("data:{\"choices\":[{\"delta\":{\"content\":\" \"}}]}\n"), std::vector<std::string>{" "});
  // Ignored: empty content, comments, other fields, [DONE], bad JSON, no choices, an empty list.
  EXPECT_TRUE(s.feed(data_line({{"content", ""}}) + ": comment\nevent: x\ndata: [DONE]\ndata: {bad\n" +
                     "data: {\"choices\":[]}\ndata: [1]\n\n")
                  .empty());
  // Lines after [DONE] still count; a last line without LF does not.
  EXPECT_EQ(s.feed(data_line({{"content", "!"}}) + data_line({{"content", "lost"}}, "")),
            std::vector<std::string>{"!"});
  EXPECT_EQ(s.answer(), "für !");
}

// An event stream ends its lines with CR LF, LF or CR: each gives the same tokens and tool call, cut into
// chunks anywhere (a CR LF split between two chunks included), and so does a mix of the three.
TEST(CompletionStream, EveryLineEndGivesTheSameAnswer) {
  auto stream = [](std::string_view end) {
    return data_line({{"content", "a"}}, end) + std::string(end) + ": ping" + std::string(end) +
           data_line({{"content", "b c"}}, end) + std::string(end) +
           data_line({{"tool_calls", {{{"index", 0}, {"function", {{"name", "calculator"}}}}}}}, end) +
           std::string(end) + "data: [DONE]" + std::string(end) + std::string(end);
  };
  const std::vector<std::string> tokens = {"a", "b c"};
  for (const std::string_view end : {"\n", "\r\n", "\r"}) {
    const std::string text = stream(end);
    for (const std::size_t chunk : {text.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
      SCOPED_TRACE(::testing::Message()
                   << ::testing::PrintToString(std::string(end)) << " in chunks of " << chunk);
      CompletionStream s;
      std::vector<std::string> got;
      for (std::size_t at = 0; at < text.size(); at += chunk) {
        for (auto& t : s.feed(std::string_view(text).substr(at, chunk))) got.push_back(std::move(t));
      }
      EXPECT_EQ(got, tokens);
      EXPECT_EQ(s.answer(), "ab c");
      ASSERT_EQ(s.tool_calls().size(), 1u);
      EXPECT_EQ(s.tool_calls()[0].name, "calculator");
    }
  }
  CompletionStream mixed;
  EXPECT_EQ(mixed.feed(data_line({{"content", "x"}}, "\r") + data_line({{"content", "y"}}, "\n") +
                       data_line({{"content", "z"}}, "\r\n")),
            (std::vector<std::string>{"x", "y", "z"}));
}

TEST(CompletionStream, ToolCallPiecesAreJoinedByIndex) {
  CompletionStream s;
  auto piece = [](nlohmann::json p) { return data_line({{"tool_calls", {std::move(p)}}}); };
  s.feed(piece({{"index", 0}, {"id", "a"}, {"function", {{"name", "read_file"}, {"arguments", "{\"pa"}}}}));
  s.feed(piece({{"index", 0}, {"function", {{"arguments", "th\":\"x\"}"}, {"name", ""}}}}));
  s.feed(piece({{"index", 2}, {"function", {{"name", "first"}}}}));
  s.feed(piece({{"index", 2}, {"function", {{"name", "second"}}}}));
  s.feed(piece({{"function", {{"arguments", "!"}}}}));                  // no index: position 0
  s.feed(piece({{"index", 1.0}, {"id", "b"}}));                         // not an integer text: position 0
  s.feed(piece({{"index", 100000}, {"function", {{"name", "far"}}}}));  // beyond the bound: dropped
  const auto& calls = s.tool_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].id, "b");
  EXPECT_EQ(calls[0].name, "read_file");
  EXPECT_EQ(calls[0].arguments, "{\"path\":\"x\"}!");
  EXPECT_EQ(calls[1].id, "");
  EXPECT_EQ(calls[1].name, "");
  EXPECT_EQ(calls[2].name, "second");
}

// Lines up to 16 MiB are read whole in any cut of chunks (each byte looked at once); a longer one is
// dropped and the next line read as usual. Deep values neither stop a line nor its tool-call text.
TEST(CompletionStream, LongAndDeepLines) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto padded = [](const std::string& line, std::size_t length) {
    return line.substr(0, line.size() - 1) + std::string(length - (line.size() - 1), ' ') + "\n";
  };
  auto feed_in_chunks = [](CompletionStream& s, const std::string& text, std::size_t chunk) {
    std::vector<std::string> tokens;
    for (std::size_t at = 0; at < text.size(); at += chunk) {
      for (auto& t : s.feed(std::string_view(text).substr(at, chunk))) tokens.push_back(std::move(t));
    }
    return tokens;
  };
  const std::size_t limit = CompletionStream::kMaxLineBytes;
  CompletionStream s;
  // The longest line kept, in 1 KiB chunks; one byte more is dropped, whatever the cut.
  EXPECT_EQ(feed_in_chunks(s, padded(data_line({{"content", "kept"}}), limit), 1024),
            std::vector<std::string>{"kept"});
  EXPECT_EQ(
      feed_in_chunks(s, padded(data_line({{"content", "lost"}}), limit + 1) + data_line({{"content", "a"}}),
                     64 * 1024),
      std::vector<std::string>{"a"});
  EXPECT_EQ(s.feed(padded(data_line({{"content", "lost"}}), limit + 1) + data_line({{"content", "b"}})),
            std::vector<std::string>{"b"});
  // A line cut off mid-way by its limit keeps nothing of it: the next line starts clean.
  EXPECT_TRUE(s.feed(std::string(limit + 10, 'x')).empty());
  EXPECT_EQ(s.feed("yy\n" + data_line({{"content", "c"}})), std::vector<std::string>{"c"});

  const std::string other =
      R"(data: {"choices":[{"delta":{"content":"d","tool_calls":[{"function":{"name":"calculator","arguments":")" +
      deep + R"("}}]}}],"x":)" + deep + "}\n";
  EXPECT_EQ(s.feed(other), std::vector<std::string>{"d"});
  EXPECT_EQ(s.answer(), "keptabcd");
  ASSERT_EQ(s.tool_calls().size(), 1u);
  EXPECT_EQ(s.tool_calls()[0].arguments, deep);
}

// A lone surrogate in the model's text reads as U+FFFD, as bytes that are not UTF-8 do, and the rest of
// its chunk is kept: the content beside it and the tool-call text of the same line.
TEST(CompletionStream, LoneSurrogatesBecomeReplacementCharacters) {
  CompletionStream s;
  std::vector<std::string> tokens;
  for (const char* line : {
           R"(data: {"choices":[{"delta":{"content":"A"}}]})",
           R"(data: {"choices":[{"delta":{"content":"\ud800"}}]})",
           R"(data: {"choices":[{"delta":{"content":"B\udfff"}}]})",
           R"(data: {"choices":[{"delta":{"content":"\ud800\u0043\udc00D"}}]})",
           "data: {\"choices\":[{\"delta\":{\"content\":\"E\xff\"}}]}",
           R"(data: {"choices":[{"delta":{"content":"F","tool_calls":[{"index":0,"function":)"
           R"({"name":"calc\udbff","arguments":"{\"x\":\"\ud800\",\"y\":\"\\udfff\"}"}}]}}]})",
       }) {
    for (auto& t : s.feed(std::string(line) + "\n")) tokens.push_back(std::move(t));
  }
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(tokens, (std::vector<std::string>{"A", r, "B" + r, r + "C" + r + "D", "E" + r, "F"}));
  EXPECT_EQ(s.answer(), "A" + r + "B" + r + r + "C" + r + "D" + "E" + r + "F");
  ASSERT_EQ(s.tool_calls().size(), 1u);
  EXPECT_EQ(s.tool_calls()[0].name, "calc" + r);
  // An escape written into the argument text itself stays there: the agent loop reads that text as
  // model output in its turn.
  EXPECT_EQ(s.tool_calls()[0].arguments, "{\"x\":\"" + r + R"(","y":"\udfff"})");
}

TEST(CompletionStream, TheAnswersFiguresComeFromItsLastTimings) {
  CompletionStream s;
  EXPECT_FALSE(s.timings());
  s.feed(data_line({{"content", "a"}}) + "data: {\"choices\":[],\"timings\":[1]}\n");
  EXPECT_FALSE(s.timings());  // not an object
  // Beside a finish reason, or in a chunk without choices; a later one replaces an earlier one.
  s.feed(R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}],"timings":{"prompt_n":1,"predicted_n":2}})"
         "\n");
  EXPECT_EQ(*s.timings(), (AnswerTimings{1, 0, 2, 0}));
  s.feed(
      R"(data: {"choices":[],"timings":{"prompt_n":14,"prompt_ms":7.5,"predicted_n":128,"predicted_ms":1600,)"
      R"("predicted_per_second":80.0}})"
      "\n");
  EXPECT_EQ(*s.timings(), (AnswerTimings{14, 7.5, 128, 1600}));
  // Counts that are not non-negative integers and times that are not non-negative numbers count 0.
  s.feed(R"(data: {"timings":{"prompt_n":-3,"prompt_ms":"7","predicted_n":2.5,"predicted_ms":-1}})"
         "\n");
  EXPECT_EQ(*s.timings(), AnswerTimings{});
  EXPECT_EQ(s.answer(), "a");
}

TEST(ChatRequestBody, ExactForm) {
  const auto messages = nlohmann::json::parse(R"([{"role":"user","content":"hi"}])");
  EXPECT_EQ(chat_request_body(messages, ChatSettings{}, nullptr),
            R"({"max_tokens":2048,"messages":[{"content":"hi","role":"user"}],"model":"varno","stream":true,)"
            R"("temperature":0.699999988079071,"top_p":0.949999988079071})");
  const auto tools = nlohmann::json::parse(R"([{"type":"function","function":{"name":"calc"}}])");
  EXPECT_EQ(chat_request_body(nlohmann::json::array(), ChatSettings{-1, 1.0f, std::nanf("")}, &tools),
            R"({"max_tokens":-1,"messages":[],"model":"varno","stream":true,"temperature":1.0,)"
            R"("tool_choice":"auto","tools":[{"function":{"name":"calc"},"type":"function"}],"top_p":null})");
}

TEST(ChatRequestBody, AssistantMessageNamesCallsWithoutIds) {
  const std::vector<ToolCall> calls = {{"", "a", "not json"}, {"x9", "b", "{}"}, {"", "c", ""}};
  const auto m = assistant_message("", calls);
  EXPECT_EQ(m["tool_calls"][0]["id"], "call_0");
  EXPECT_EQ(m["tool_calls"][0]["function"]["arguments"], "not json");
  EXPECT_EQ(m["tool_calls"][1]["id"], "x9");
  EXPECT_EQ(m["tool_calls"][2]["id"], "call_2");
  EXPECT_EQ(m["tool_calls"][2]["type"], "function");
}

}  // namespace
}  // namespace varno
