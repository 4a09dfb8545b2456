#include "agent/event_channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/message.h"

namespace varno {

namespace asio = boost::asio;

namespace {

// How often a silent stream looks whether its client has gone, so that the agent notices soon.
constexpr std::chrono::milliseconds kClientCheck{1000};

asio::awaitable<void> stream_events(std::shared_ptr<EventChannel> events,
                                    std::chrono::milliseconds keep_alive, http::StreamWriter& out) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto keep_alive_due = std::chrono::steady_clock::now() + keep_alive;
  for (;;) {
    if (out.closed()) break;
    std::optional<std::string> text;
    bool have_value = false;
    bool end = false;
    // Take what is buffered without waiting.
    events->try_receive([&](boost::system::error_code ec, std::optional<std::string> v) {
      if (ec) {
        end = true;
      } else {
        have_value = true;
        text = std::move(v);
      }
    });
    if (!have_value && !end) {
      const auto now = std::chrono::steady_clock::now();
      timer.expires_at(std::min(keep_alive_due, now + kClientCheck));
      auto [order, rec_ec, v, timer_ec] =
          co_await asio::experimental::make_parallel_group(events->async_receive(asio::deferred),
                                                           timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      (void)timer_ec;
      if (!rec_ec) {
        have_value = true;
        text = std::move(v);
      } else if (rec_ec == asio::experimental::error::channel_closed) {
        end = true;
      }  // otherwise the timer won and the receive was cancelled: nothing yet
    }
    if (end || (have_value && !text)) break;
    if (have_value) {
      if (!co_await out.send(event_frame(*text))) break;
      keep_alive_due = std::chrono::steady_clock::now() + keep_alive;
      continue;
    }
    if (std::chrono::steady_clock::now() >= keep_alive_due) {
      if (!co_await out.send(std::string(kKeepAliveFrame))) break;
      keep_alive_due = std::chrono::steady_clock::now() + keep_alive;
    }
  }
  events->close();
}

}  // namespace

std::shared_ptr<EventChannel> make_event_channel(const asio::any_io_executor& ex) {
  return std::make_shared<EventChannel>(ex, kEventChannelCapacity);
}

asio::awaitable<void> send_event_text(EventChannel& events, std::string text) {
  if (!events.is_open()) co_return;
  auto [ec] =
      co_await events.async_send(boost::system::error_code{}, std::optional<std::string>(std::move(text)),
                                 asio::as_tuple(asio::use_awaitable));
  (void)ec;  // the reader has gone: the text is lost on purpose
}

asio::awaitable<void> send_event(EventChannel& events, const AgentEvent& event) {
  // Not a coroutine: the text is made now, so `event` need not outlive the call.
  return send_event_text(events, event_text(event));
}

asio::awaitable<void> send_end_of_events(EventChannel& events) {
  if (!events.is_open()) co_return;
  auto [ec] = co_await events.async_send(boost::system::error_code{}, std::optional<std::string>(),
                                         asio::as_tuple(asio::use_awaitable));
  (void)ec;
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
