// One exchange with the stand-in inference server: tokens as events, tool calls, and the three failures.
#include "agent/chat_client.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime.h"
#include "net/warm_socket.h"
#include "runtime/free_port.h"
#include "standin_chat.h"
#include "support/faults.h"

namespace varno {
namespace {

struct Exchange {
  RoundResult result;
  std::vector<std::string> events;
};

Exchange run_exchange(std::uint16_t port, const std::string& body = R"({"stream":true,"messages":[]})",
                      const std::string& key = testing::ChatStandin::kKey) {
  Runtime rt(2);
  Exchange ex;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto events = make_event_channel(co_await asio::this_coro::executor);
    ChatClient client(port, key);
    ex.result = co_await client.exchange(body, *events);
    while (auto item = events->try_take()) ex.events.push_back(item->text);
  }());
  return ex;
}

TEST(ChatClient, StreamsTokensAndAssemblesToolCalls) {
  const auto script = nlohmann::json::parse(R"([
    [{"content": "Let me "}, {"reasoning": "hidden"}, {"content": "check.", "sleep_ms": 20},
     {"tool_call": {"index": 0, "id": "call_a", "name": "calculator", "arguments": "{\"expr"}},
     {"tool_call": {"index": 0, "arguments": "ession\":\"1+1\"}"}},
     {"raw": "data: {\"choices\":[{\"delta\":{\"content\":\"ü\"}}]}\r\n\r\n: note\n"},
     {"finish_reason": "tool_calls"}]
  ])");
  testing::ChatStandin standin(script);
  ASSERT_NE(standin.port(), 0);
  const auto ex = run_exchange(standin.port(), R"({"stream":true,"model":"varno","messages":[]})");
  ASSERT_FALSE(ex.result.error) << *ex.result.error;
  EXPECT_EQ(ex.result.answer, "Let me check.ü");
  EXPECT_EQ(ex.events, (std::vector<std::string>{R"({"text":"Let me ","type":"token"})",
                                                 R"({"text":"check.","type":"token"})",
                                                 R"({"text":"ü","type":"token"})"}));
  ASSERT_EQ(ex.result.tool_calls.size(), 1u);
  EXPECT_EQ(ex.result.tool_calls[0].id, "call_a");
  EXPECT_EQ(ex.result.tool_calls[0].name, "calculator");
  EXPECT_EQ(ex.result.tool_calls[0].arguments, R"({"expression":"1+1"})");
  const auto requests = standin.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["model"], "varno");
}

TEST(ChatClient, FailuresGiveTheirTexts) {
  const auto script = nlohmann::json::parse(R"([
    {"status": 503, "body": "Loading model"},
    {"chunks": [{"content": "part"}, {"content": " two", "sleep_ms": 50}], "abort": true}
  ])");
  testing::ChatStandin standin(script);
  ASSERT_NE(standin.port(), 0);
  auto http_error = run_exchange(standin.port());
  EXPECT_EQ(http_error.result.error, "model returned HTTP 503: Loading model");
  EXPECT_TRUE(http_error.events.empty());

  auto aborted = run_exchange(standin.port());
  ASSERT_TRUE(aborted.result.error);
  EXPECT_TRUE(aborted.result.error->starts_with("stream error: ")) << *aborted.result.error;
  EXPECT_EQ(aborted.events.size(), 2u);  // what came before the break stays sent
  EXPECT_EQ(aborted.result.answer, "part two");

  // Without the server's key its refusal comes back; the script is not touched.
  const auto unkeyed = run_exchange(standin.port(), R"({"stream":true,"messages":[]})", "");
  ASSERT_TRUE(unkeyed.result.error);
  EXPECT_TRUE(unkeyed.result.error->starts_with("model returned HTTP 401: ")) << *unkeyed.result.error;

  const auto refused = run_exchange(pick_free_port());
  ASSERT_TRUE(refused.result.error);
  EXPECT_TRUE(refused.result.error->starts_with("model request failed: ")) << *refused.result.error;
}

// With the descriptor table full, a request that needs a new connection says why it could not make one
// (libcurl alone calls it a failed connection). The client's handles and the runtime's reactor are made
// before the table fills, as a running program has them.
TEST(ChatClient, AConnectionRefusedADescriptorSaysSo) {
  const std::uint16_t port = pick_free_port();
  Runtime rt(2);
  RoundResult result;
  bool in_force = false;
  rt.block_on([&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    auto events = make_event_channel(co_await asio::this_coro::executor);
    ChatClient client(port, testing::ChatStandin::kKey);
    testing::DescriptorsUsedUp used_up;
    in_force = used_up.in_force();
    result = co_await client.exchange(R"({"stream":true,"messages":[]})", *events);
  }());
  ASSERT_TRUE(in_force);
  EXPECT_EQ(result.error, "model request failed: opening a connection failed: Too many open files");
}

TEST(ChatClient, TakesTheConnectionOpenedAheadAndRetriesOneTheServerDropped) {
  // The first request arrives on the connection opened ahead, and the server drops it unanswered, as
  // a server letting an idle connection go would: the request goes again on a new connection.
  const auto script = nlohmann::json::parse(R"([{"drop": true}, [{"content": "hi"}]])");
  testing::ChatStandin standin(script);
  ASSERT_NE(standin.port(), 0);
  net::open_warm_socket(standin.port());
  const auto ex = run_exchange(standin.port());
  ASSERT_FALSE(ex.result.error) << *ex.result.error;
  EXPECT_EQ(ex.events, (std::vector<std::string>{R"({"text":"hi","type":"token"})"}));
  EXPECT_EQ(standin.chat_requests().size(), 2u);
}

TEST(ChatClient, ErrorBodyIsCutAt300CharactersInItsCharset) {
  EXPECT_EQ(error_body_excerpt(std::string(400, 'x'), ""), std::string(300, 'x'));
  std::string umlauts;
  for (int i = 0; i < 310; ++i) umlauts += "ä";
  EXPECT_EQ(error_body_excerpt(umlauts, "text/plain; charset=utf-8").size(), 600u);
  EXPECT_EQ(error_body_excerpt("caf\xE9", "text/plain; charset=ISO-8859-1"), "café");
  EXPECT_EQ(error_body_excerpt("caf\xE9", "text/plain"), "caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace varno
