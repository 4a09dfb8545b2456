// The bounded channel that carries one agent turn's event texts from its producing task to the
// response body, and the body that frames them as server-sent events.
//
// Thread-safe (Asio's concurrent channel): the one producer and the one reader may run on different
// worker threads. The producer ends the stream by sending the end marker (an empty optional), because
// closing the channel would discard texts still buffered; the reader closes the channel when it goes,
// which makes every later send fail at once. An empty text is the reader's own wake-up (no event's text
// is empty) and is never written.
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

namespace varno::http {
class StreamWriter;
}

namespace varno {

using EventChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                        std::optional<std::string>)>;

inline constexpr std::size_t kEventChannelCapacity = 64;
inline constexpr std::chrono::seconds kKeepAliveInterval{15};

// A channel of 64 texts on the current coroutine's executor `ex`.
std::shared_ptr<EventChannel> make_event_channel(const boost::asio::any_io_executor& ex);

// Puts the text of `event` into the channel, waiting while it is full. A channel whose reader has
// gone drops the text silently. The text is made before the call returns. Pass a named event: GCC 12
// destroys a braced temporary inside a co_await expression twice.
boost::asio::awaitable<void> send_event(EventChannel& events, const AgentEvent& event);
// The same for a text already formed (not empty).
boost::asio::awaitable<void> send_event_text(EventChannel& events, std::string text);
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
