// The HTTP/1.1 server: listens on one address, serves each connection on its own coroutine (keep-alive,
// deadlines on its waits for the client, TCP_NODELAY), reads each request's body under its route's rules and
// answers through a handler chain whose innermost handler is the router.
//
// Per request, once the header is in: the router's `match`; the JSON content-type check of the route
// (415); the route's body limit (413, also for chunked bodies); `Expect: 100-continue` answered; then the
// body is read and the handler runs. An early refusal still runs through the handler chain, so the
// layers around the router see it; the connection is then closed. `Rejection` thrown by a handler is
// answered with its status and plain text; any other exception with 500 and an error line under
// "varno". Content-Length is the server's; HEAD gets the headers of the GET answer and no body. A
// `Response::stream` is sent chunked, each chunk written and flushed as it comes.
//
// Threading: construct, `port` and `stop` from any thread; `serve` runs on the io_context given and waits
// there until the server ends. Connections run on the server's own event loops, each an io_context run by
// one thread of its own (so a connection is served by one thread without strands, and the loops share no
// queue, lock or timer). The listening socket belongs to one loop at a time, which accepts and serves
// what it accepts, then hands the socket to the next: the loops take new connections in turn. When an
// accept fails for want of descriptors, the open connections are served on and the accept waits until
// one of them closes (a second at most), the failure logged once for the stretch. `serve`
// starts the loops' threads, which belong to the runtime that runs `serve` (Runtime::current() works in
// handlers). The Server must be stopped or destroyed before its io_context; destroying it ends its loops
// (a handler still running is waited for; a suspended one is dropped). Never destroy it on one of its
// own loops.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http/message.h"
#include "http/router.h"

namespace varno::http {

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 9518;  // 0: any free port, readable through `Server::port`
  // The time limit of each wait of a connection on its client, after which it is closed: the wait for
  // the next request's header with its reading, a request's whole body (however steadily it comes), and
  // each write of an answer the client does not take (a whole answer's wait on a full socket, each
  // chunk of a stream, the 100-continue, a refusal). A handler's own time and a stream's silence between
  // chunks have no limit.
  std::chrono::milliseconds idle_timeout{60'000};
  // Event loops that serve the connections; 0: one per processor this process may use.
  unsigned loops = 0;
  // How long an accept that lacks a descriptor waits to try again when none of the server's connections
  // closes meanwhile (something else of the program may free one); a close ends the wait at once.
  std::chrono::milliseconds starved_retry{1000};
};

class Server {
 public:
  // Binds and listens at once. `handler` is the chain that answers (the router's handler wrapped in
  // layers); without one, the router's own handler. Throws varno::Error carrying the system's text
  // ("Address already in use") when the address cannot be bound.
  Server(boost::asio::io_context& io, std::shared_ptr<const Router> router, Handler handler,
         ServerOptions options = {});
  Server(boost::asio::io_context& io, std::shared_ptr<const Router> router, ServerOptions options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port, and "address:port" as it is written in log lines.
  std::uint16_t port() const;
  std::string address() const;

  // Starts the loops, then accepts connections until `stop`; each runs on its own task of a loop.
  // Completes when stopped; throws varno::Error when accepting fails for good.
  boost::asio::awaitable<void> serve();

  // Stops accepting and closes the open connections. Idempotent.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The event loop that runs the calling thread's connections, when the caller is a handler on one (for
// work that belongs with its connection, such as what feeds a streamed answer); nullptr elsewhere.
boost::asio::io_context* this_loop();

}  // namespace varno::http
