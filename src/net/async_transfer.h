// One libcurl transfer driven by the awaiting coroutine: no thread blocks and none is started. The easy
// handle runs inside a multi handle (which keeps the open connections for the next transfer); the
// multi's sockets sit in a private epoll set, and the coroutine waits for that set (and for libcurl's
// timer) on its own executor's reactor, then lets libcurl read or write. The easy handle's callbacks
// therefore run inside `step`, on the coroutine's thread, between two of its suspensions.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>

namespace varno::net {

// A multi handle as an owned value, with the epoll set that holds its sockets (libcurl adds and removes
// them as its connections come and go, also between transfers). Empty when libcurl or the kernel could
// not make one. Its connection cache serves every transfer run through it.
class MultiHandle {
 public:
  MultiHandle();  // sets libcurl up first (init_curl)
  ~MultiHandle();
  MultiHandle(MultiHandle&& other) noexcept = default;
  MultiHandle& operator=(MultiHandle&& other) noexcept = default;
  MultiHandle(const MultiHandle&) = delete;
  MultiHandle& operator=(const MultiHandle&) = delete;

  explicit operator bool() const { return state_ != nullptr; }
  CURLM* get() const { return state_ ? state_->multi : nullptr; }
  int epoll_fd() const { return state_ ? state_->epoll_fd : -1; }

 private:
  struct State {
    CURLM* multi = nullptr;
    int epoll_fd = -1;
    ~State();
  };
  std::unique_ptr<State> state_;  // on the heap: libcurl's socket callback keeps its address
};

class AsyncTransfer {
 public:
  // Starts `easy` (its options set) in `multi`, which must run no other transfer meanwhile and outlive
  // this one. Throws varno::Error when the multi handle cannot take it.
  AsyncTransfer(const boost::asio::any_io_executor& ex, MultiHandle& multi, CURL* easy);
  // Takes the easy handle out of the multi handle; a transfer not yet done is abandoned (its
  // connection closed).
  ~AsyncTransfer();
  AsyncTransfer(const AsyncTransfer&) = delete;
  AsyncTransfer& operator=(const AsyncTransfer&) = delete;

  // Waits until a socket of the transfer is ready or libcurl's timer is due, then lets libcurl act on
  // it (the easy handle's callbacks run now). Returns at once when done.
  boost::asio::awaitable<void> step();
  bool done() const { return result_.has_value(); }
  // The transfer's result; CURLE_OK until done.
  CURLcode result() const { return result_.value_or(CURLE_OK); }

 private:
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  // Lets libcurl act on `fd` (CURL_SOCKET_TIMEOUT for the timer) and notes the result once done.
  void act(curl_socket_t fd, int events);

  MultiHandle& multi_;
  CURL* easy_;
  boost::asio::posix::stream_descriptor sockets_;  // the multi handle's epoll set, not owned
  boost::asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> due_;  // libcurl's timer, when it wants one
  std::optional<CURLcode> result_;
};

}  // namespace varno::net
