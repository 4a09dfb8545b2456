// The bounded channel that carries one agent turn's event texts from its producing task to the
// response body, and the body that frames them as server-sent events.
//
// Thread-safe: the one producer and the one reader may run on different threads. The producer ends the
// stream by sending the end marker (an empty optional), because closing the channel would discard texts
// still buffered. The reader ends the channel when it goes (the client disconnected, or a write to it
// timed out): that wakes a sender waiting on the full channel and makes every later send return at once.
// An empty text is the reader's own wake-up (no event's text is empty) and is never written.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_event.h"
#include "base/mutex.h"

namespace varno::http {
class StreamWriter;
}

namespace varno {

inline constexpr std::size_t kEventChannelCapacity = 64;
inline constexpr std::chrono::seconds kKeepAliveInterval{15};

class EventChannel {
 public:
  // What the reader takes out: a text (empty for a wake-up), or the end (the marker, or an ended channel).
  struct Item {
    bool end = false;
    std::string text;
  };

  EventChannel(const boost::asio::any_io_executor& ex, std::size_t capacity);
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // Producer side. Puts `text` in (the end marker when empty), waiting while the channel is full.
  // Returns at once, the text dropped, once the reader has gone; a wait under way then ends too.
  boost::asio::awaitable<void> send(std::optional<std::string> text);
  // Puts a text in without waiting; false when the channel is full or the reader has gone.
  bool try_send(std::string text);
  // False once the reader has gone.
  bool is_open() const { return channel_.is_open(); }

  // Reader side. The next item if one is buffered.
  std::optional<Item> try_take();
  // The next item, waiting for one.
  boost::asio::awaitable<Item> take();
  // The reader has gone: every sender waiting now returns, and every later send returns at once.
  void end_reading();

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                     std::optional<std::string>)>;
  Channel channel_;
  // Held while a send is started and while the reader ends the channel, so that no send can start
  // between the two steps of the end (see end_reading) and wait for ever. Never held across a wait.
  Mutex gate_;
};

// A channel of 64 texts on the current coroutine's executor `ex`.
std::shared_ptr<EventChannel> make_event_channel(const boost::asio::any_io_executor& ex);

// Puts the text of `event` into the channel, waiting while it is full. A channel whose reader has
// gone drops the text silently. The text is made before the call returns. Pass a named event: GCC 12
// destroys a braced temporary inside a co_await expression twice.
boost::asio::awaitable<void> send_event(EventChannel& events, const AgentEvent& event);
// Sends the end marker: the reader ends the stream once it has written every text before it.
boost::asio::awaitable<void> send_end_of_events(EventChannel& events);

// True when the reader has gone (the client disconnected).
inline bool events_closed(const EventChannel& events) {
  return !events.is_open();
}

// One server-sent event: "data: " + text, each CR or LF followed by another "data: ", then LF LF.
std::string event_frame(std::string_view text);
inline constexpr std::string_view kKeepAliveFrame = ":\n\n";

// The response body: writes each text as one event frame, a keep-alive frame after every `keep_alive`
// of silence, and returns after the end marker. Closes the channel when it returns (client gone or end).
std::function<boost::asio::awaitable<void>(http::StreamWriter&)> agent_event_stream(
    std::shared_ptr<EventChannel> events, std::chrono::milliseconds keep_alive = kKeepAliveInterval);

}  // namespace varno
