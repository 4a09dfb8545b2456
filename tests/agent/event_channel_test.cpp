// The event channel and the server-sent-events body over it.
#include "agent/event_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "base/runtime.h"
#include "http/message.h"
#include "support/eventually.h"

namespace varno {
namespace {

using namespace std::chrono_literals;

// Collects what the body writes; after `fail_after` chunks it acts as a client that has gone.
class RecordingWriter : public http::StreamWriter {
 public:
  explicit RecordingWriter(std::size_t fail_after = SIZE_MAX) : fail_after_(fail_after) {}
  asio::awaitable<bool> send(std::string chunk) override {
    if (chunks.size() >= fail_after_) {
      gone_ = true;
      co_return false;
    }
    chunks.push_back(std::move(chunk));
    sent.fetch_add(1);
    co_return true;
  }
  bool closed() const override { return gone_; }
  std::vector<std::string> chunks;
  std::atomic<std::size_t> sent{0};  // for a sender on another thread to wait on

 private:
  std::size_t fail_after_;
  bool gone_ = false;
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(EventFrame, EachLineBreakStartsAnotherDataLine) {
  EXPECT_EQ(event_frame(R"({"type":"done"})"), "data: {\"type\":\"done\"}\n\n");
  EXPECT_EQ(event_frame("a\nb\rc"), "data: a\ndata: b\rdata: c\n\n");
}

TEST(EventStream, WritesEveryBufferedTextThenEndsAtTheMarker) {
  Runtime rt(2);
  RecordingWriter out;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto events = make_event_channel(co_await asio::this_coro::executor);
    for (int i = 0; i < 64; ++i) {
      const AgentEvent token = TokenEvent{std::to_string(i)};
      co_await send_event(*events, token);
    }
    // The 65th text waits for a free slot, which only the body makes.
    bool sent65 = events->try_send("x");
    EXPECT_FALSE(sent65);
    Runtime::current().spawn([](std::shared_ptr<EventChannel> ch) -> asio::awaitable<void> {
      const AgentEvent done = DoneEvent{};
      co_await send_event(*ch, done);
      co_await send_end_of_events(*ch);
    }(events));
    auto body = agent_event_stream(events);
    co_await body(out);
    EXPECT_TRUE(events_closed(*events));
  }());
  ASSERT_EQ(out.chunks.size(), 65u);
  EXPECT_EQ(out.chunks[0], "data: {\"text\":\"0\",\"type\":\"token\"}\n\n");
  EXPECT_EQ(out.chunks[64], "data: {\"type\":\"done\"}\n\n");
}

TEST(EventStream, SilenceGetsKeepAliveFrames) {
  Runtime rt(2);
  RecordingWriter out;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto events = make_event_channel(co_await asio::this_coro::executor);
    // The turn stays silent until two keep-alive frames went out (however late a loaded machine
    // fires the timer), then ends.
    Runtime::current().spawn(
        [](std::shared_ptr<EventChannel> ch, RecordingWriter* w) -> asio::awaitable<void> {
          for (int i = 0; i < 500 && w->sent.load() < 2; ++i) co_await sleep_for(10ms);
          const AgentEvent done = DoneEvent{};
          co_await send_event(*ch, done);
          co_await send_end_of_events(*ch);
        }(events, &out));
    auto body = agent_event_stream(events, 100ms);
    co_await body(out);
  }());
  ASSERT_GE(out.chunks.size(), 3u);
  for (std::size_t i = 0; i + 1 < out.chunks.size(); ++i) EXPECT_EQ(out.chunks[i], ":\n\n") << i;
  EXPECT_EQ(out.chunks.back(), "data: {\"type\":\"done\"}\n\n");
}

TEST(EventStream, ClientGoneClosesTheChannelAndLaterSendsReturnAtOnce) {
  Runtime rt(2);
  RecordingWriter out(1);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto events = make_event_channel(co_await asio::this_coro::executor);
    const AgentEvent a = TokenEvent{"a"}, b = TokenEvent{"b"};
    co_await send_event(*events, a);
    co_await send_event(*events, b);
    auto body = agent_event_stream(events);
    co_await body(out);
    EXPECT_TRUE(events_closed(*events));
    for (int i = 0; i < 100; ++i) co_await send_event(*events, a);  // never waits
    co_await send_end_of_events(*events);
  }());
  EXPECT_EQ(out.chunks.size(), 1u);
}

// A client that takes the first chunk's write and never finishes it, until the test lets it fail.
class StalledWriter : public http::StreamWriter {
 public:
  asio::awaitable<bool> send(std::string) override {
    writing = true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!gone) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return false;
  }
  bool closed() const override { return gone; }
  std::atomic<bool> writing{false}, gone{false};
};

// The turn runs ahead of a client that has stopped reading: the channel is full and the next send
// waits. When the client goes, that waiting send returns, and so does every later one.
TEST(EventStream, ASenderWaitingOnAFullChannelReturnsWhenTheReaderEnds) {
  Runtime rt(2);
  rt.start();
  StalledWriter out;
  std::atomic<int> sent{0};
  std::atomic<bool> finished{false};
  auto events = make_event_channel(rt.executor());
  rt.spawn([](std::shared_ptr<EventChannel> ch, std::atomic<int>& n,
              std::atomic<bool>& fin) -> asio::awaitable<void> {
    const AgentEvent token = TokenEvent{"t"};
    for (int i = 0; i < 200; ++i) {
      co_await send_event(*ch, token);
      ++n;
    }
    co_await send_end_of_events(*ch);
    fin = true;
  }(events, sent, finished));
  auto body = agent_event_stream(events);
  rt.spawn(body(out));
  // One text in the client's write, 64 in the channel, the next send waiting.
  ASSERT_TRUE(testing::eventually([&] { return out.writing.load() && sent.load() == 65; }, 5s));
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(sent.load(), 65);
  out.gone = true;
  EXPECT_TRUE(testing::eventually([&] { return finished.load(); }, 5s));
  EXPECT_TRUE(events_closed(*events));
  EXPECT_EQ(sent.load(), 200);
}

}  // namespace
}  // namespace varno
