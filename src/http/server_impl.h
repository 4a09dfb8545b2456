// Inside the server: the state that the listener and every connection share. Not for other modules.
// Threading: the fields above `mu` never change after construction (`ended`, `accept_starved` and
// `closes` are safe to use from any thread); a loop's acceptor is used only on its loop's thread; the fields
// below `mu` are protected by it.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/runtime.h"
#include "base/unique_fd.h"
#include "http/server.h"

namespace varno::http {

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(boost::asio::io_context& io, std::shared_ptr<const Router> router, Handler handler,
       ServerOptions options);

  // Registers a connection's closer (run by `stop`); returns 0 when the server is already stopped.
  std::uint64_t add_connection(std::function<void()> close);
  // Called once the connection's socket is closed: an accept that waits for a descriptor tries again.
  void remove_connection(std::uint64_t id);
  // How many connections have closed so far: read before an accept, handed to `wait_for_a_close` if it
  // fails, so that a close between the two is not missed.
  std::uint64_t closes_so_far() const { return closes.load(std::memory_order_acquire); }
  // Waits on `ex` (the accepting loop) until a connection closes after `closes_seen` of them had, the
  // server stops, or `limit` passes. Returns at once when one has closed since.
  boost::asio::awaitable<void> wait_for_a_close(boost::asio::any_io_executor ex, std::uint64_t closes_seen,
                                                std::chrono::milliseconds limit);
  void stop();

  boost::asio::io_context& io;
  const std::shared_ptr<const Router> router;
  const Handler handler;
  const ServerOptions options;
  boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v4();
  std::uint16_t port = 0;
  int listening_number = -1;  // the listening socket's descriptor, the same in whichever acceptor holds it
  // Set while accepting lacks descriptors (or memory), from its first failure to the next connection
  // accepted: the failure is logged once for the stretch. Used by the loop that holds the socket.
  std::atomic<bool> accept_starved{false};
  // Connections closed so far, counted once each socket is closed (its descriptor free).
  std::atomic<std::uint64_t> closes{0};
  // Receives once when the server stops or accepting fails for good (`failure` then says why).
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ended{io, 1};

  // One event loop: an io_context with one thread, kept running until the server ends, and its acceptor,
  // which holds the listening socket while this loop is the one that accepts.
  struct Loop {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    boost::asio::ip::tcp::acceptor acceptor{io};
    std::thread thread;
  };
  // Starts the loops' threads (once); their threads belong to `runtime` when there is one. False when
  // already stopped or started.
  bool start_loops(Runtime* runtime);
  // Makes loop `index` the one that accepts: the listening socket `fd` moves to its acceptor.
  void listen_on(std::size_t index, UniqueFd fd);
  // Loop `index`'s io_context; nullptr once stopped.
  boost::asio::io_context* loop_io(std::size_t index);
  // Ends the server's accepting for good with `why`; the first reason is kept.
  void fail(std::exception_ptr why);
  // Lets the loops finish, stops them and joins their threads. Requires: not on a loop's thread.
  void end_loops();

  // State below is protected by `mu`.
  Mutex mu;
  UniqueFd listening VARNO_GUARDED_BY(mu);             // until the first loop's acceptor takes it
  bool listening_closed VARNO_GUARDED_BY(mu) = false;  // before `stop`, by a failed hand-over
  std::vector<std::unique_ptr<Loop>> loops VARNO_GUARDED_BY(mu);
  std::exception_ptr failure VARNO_GUARDED_BY(mu);
  bool stopped VARNO_GUARDED_BY(mu) = false;
  std::uint64_t next_id VARNO_GUARDED_BY(mu) = 1;
  std::unordered_map<std::uint64_t, std::function<void()>> closers VARNO_GUARDED_BY(mu);
  // Ends the wait of an accept that lacks a descriptor (`wait_for_a_close`); empty while none waits.
  std::function<void()> wake_accept VARNO_GUARDED_BY(mu);
};

// Serves one accepted connection until it closes. The socket's executor must be a strand (a loop's
// io_context, which one thread runs, is one).
boost::asio::awaitable<void> serve_connection(std::shared_ptr<Server::Impl> server,
                                              boost::asio::ip::tcp::socket socket);

}  // namespace varno::http
