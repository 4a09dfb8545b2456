// Inside the server: the state that the listener and every connection share. Not for other modules.
// Threading: the fields above `loops` never change after construction; `loops` is filled by `serve`
// before the first accept and then read only on the acceptor's strand, until the Server's destructor
// ends them; the acceptor is used only on its strand; the fields below `mu` are protected by it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/runtime.h"
#include "http/server.h"

namespace varno::http {

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(boost::asio::io_context& io, std::shared_ptr<const Router> router, Handler handler,
       ServerOptions options);

  // Registers a connection's closer (run by `stop`); returns 0 when the server is already stopped.
  std::uint64_t add_connection(std::function<void()> close);
  void remove_connection(std::uint64_t id);
  void stop();

  boost::asio::io_context& io;
  const std::shared_ptr<const Router> router;
  const Handler handler;
  const ServerOptions options;
  boost::asio::strand<boost::asio::io_context::executor_type> acceptor_strand;
  boost::asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;

  // One event loop: an io_context with one thread, kept running until the server ends.
  struct Loop {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
  };
  // Starts the loops' threads (once); their threads belong to `runtime` when there is one.
  void start_loops(Runtime* runtime);
  // The loop for the next accepted connection, in turn.
  boost::asio::io_context& next_loop();
  // Lets the loops finish, stops them and joins their threads. Requires: not on a loop's thread.
  void end_loops();
  std::vector<std::unique_ptr<Loop>> loops;
  std::size_t next_loop_index = 0;

  // State below is protected by `mu`.
  Mutex mu;
  bool stopped VARNO_GUARDED_BY(mu) = false;
  std::uint64_t next_id VARNO_GUARDED_BY(mu) = 1;
  std::unordered_map<std::uint64_t, std::function<void()>> closers VARNO_GUARDED_BY(mu);
};

// Serves one accepted connection until it closes. The socket's executor must be a strand (a loop's
// io_context, which one thread runs, is one).
boost::asio::awaitable<void> serve_connection(std::shared_ptr<Server::Impl> server,
                                              boost::asio::ip::tcp::socket socket);

}  // namespace varno::http
