#include "agent/event_channel.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/message.h"

namespace varno {

namespace asio = boost::asio;

namespace {

// How often a silent stream looks whether its client has gone, so that the agent notices soon.
constexpr std::chrono::milliseconds kClientCheck{1000};

using Clock = std::chrono::steady_clock;

// When the reader next owes a keep-alive frame; the reader moves it, the ticker reads it.
struct KeepAliveDue {
  std::atomic<Clock::rep> at;
  void set(Clock::time_point t) { at.store(t.time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point get() const {
    return Clock::time_point(Clock::duration(at.load(std::memory_order_relaxed)));
  }
};

// Puts an empty text (never an event's) into the channel when a keep-alive frame is due and at least
// every kClientCheck, so that the reader, which just waits for the channel, wakes to write the frame or
// to see that its client has gone. Ends soon after the reader closes the channel. A timer beside every
// receive would cost each event two more hand-overs between threads.
asio::awaitable<void> tick(std::shared_ptr<EventChannel> events, std::shared_ptr<KeepAliveDue> due) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (events->is_open()) {
    timer.expires_at(std::min(due->get(), Clock::now() + kClientCheck));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || !events->is_open()) break;
    events->try_send(std::string());
  }
}

asio::awaitable<void> stream_events(std::shared_ptr<EventChannel> events,
                                    std::chrono::milliseconds keep_alive, http::StreamWriter& out) {
  auto due = std::make_shared<KeepAliveDue>();
  due->set(Clock::now() + keep_alive);
  asio::co_spawn(co_await asio::this_coro::executor, tick(events, due), asio::detached);
  for (;;) {
    if (out.closed()) break;
    // Take what is buffered without suspending; wait only when nothing is.
    std::optional<EventChannel::Item> taken = events->try_take();
    if (!taken) taken = co_await events->take();
    if (taken->end) break;
    const std::string& text = taken->text;
    if (!text.empty()) {
      if (!co_await out.send(event_frame(text))) break;
      due->set(Clock::now() + keep_alive);
      continue;
    }
    // A tick: the client may have gone, or a keep-alive frame may be due.
    if (out.closed()) break;
    if (Clock::now() >= due->get()) {
      if (!co_await out.send(std::string(kKeepAliveFrame))) break;
      due->set(Clock::now() + keep_alive);
    }
  }
  events->end_reading();
}

}  // namespace

EventChannel::EventChannel(const asio::any_io_executor& ex, std::size_t capacity) : channel_(ex, capacity) {}

asio::awaitable<void> EventChannel::send(std::optional<std::string> text) {
  if (!channel_.is_open()) co_return;
  // Started under the gate: either the reader's end finds this send waiting and wakes it, or the send
  // starts after the end and fails at once. A send's completion is always posted, never run here.
  auto start = [this](auto handler, std::optional<std::string> item) {
    MutexLock lock(gate_);
    channel_.async_send(boost::system::error_code{}, std::move(item), std::move(handler));
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      start, token, std::move(text));
  (void)ec;  // the reader has gone: the text is lost on purpose
}

bool EventChannel::try_send(std::string text) {
  return channel_.try_send(boost::system::error_code{}, std::optional<std::string>(std::move(text)));
}

std::optional<EventChannel::Item> EventChannel::try_take() {
  std::optional<Item> item;
  channel_.try_receive([&](boost::system::error_code ec, std::optional<std::string> text) {
    item.emplace(Item{ec || !text, text ? std::move(*text) : std::string()});
  });
  return item;
}

asio::awaitable<EventChannel::Item> EventChannel::take() {
  auto [ec, text] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return Item{ec || !text, text ? std::move(*text) : std::string()};
}

void EventChannel::end_reading() {
  MutexLock lock(gate_);
  // In the Boost release used, close() completes only a waiting receive: a sender waiting on a full
  // channel would stay waiting, and with it the whole turn, its connection to the inference server and
  // the rest of the answer unread. cancel() completes every waiting sender first (cancelling after the
  // close would take them for receives); the close then fails every later send at once.
  channel_.cancel();
  channel_.close();
}

std::shared_ptr<EventChannel> make_event_channel(const asio::any_io_executor& ex) {
  return std::make_shared<EventChannel>(ex, kEventChannelCapacity);
}

asio::awaitable<void> send_event(EventChannel& events, const AgentEvent& event) {
  // Not a coroutine: the text is made now, so `event` need not outlive the call.
  return events.send(event_text(event));
}

asio::awaitable<void> send_end_of_events(EventChannel& events) {
  return events.send(std::nullopt);
}

std::string event_frame(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  out += "data: ";
  for (char c : text) {
    out += c;
    if (c == '\r' || c == '\n') out += "data: ";
  }
  out += "\n\n";
  return out;
}

std::function<asio::awaitable<void>(http::StreamWriter&)> agent_event_stream(
    std::shared_ptr<EventChannel> events, std::chrono::milliseconds keep_alive) {
  return [events = std::move(events), keep_alive](http::StreamWriter& out) -> asio::awaitable<void> {
    return stream_events(events, keep_alive, out);
  };
}

}  // namespace varno
