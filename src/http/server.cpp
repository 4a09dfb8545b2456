#include "http/server.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "http/server_impl.h"

namespace varno::http {

namespace asio = boost::asio;

namespace {
thread_local asio::io_context* current_loop = nullptr;
}  // namespace

asio::io_context* this_loop() {
  return current_loop;
}
using tcp = asio::ip::tcp;

Server::Impl::Impl(asio::io_context& io_, std::shared_ptr<const Router> router_, Handler handler_,
                   ServerOptions options_)
    : io(io_),
      router(std::move(router_)),
      handler(handler_ ? std::move(handler_) : Router::handler(router)),
      options(std::move(options_)) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(options.address, ec);
  if (ec) throw Error("invalid listen address " + options.address + ": " + ec.message());
  tcp::endpoint endpoint(addr, options.port);
  protocol = endpoint.protocol();
  tcp::acceptor acceptor(io);
  auto fail = [&] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    throw Error(ec.message());
  };
  if (acceptor.open(endpoint.protocol(), ec)) fail();
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec)) fail();
  if (acceptor.bind(endpoint, ec)) fail();
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) fail();
  port = acceptor.local_endpoint(ec).port();
  // The socket leaves this io_context's reactor: only the loops wait on it.
  const int fd = acceptor.release(ec);
  if (ec) fail();
  listening_number = fd;
  MutexLock lock(mu);
  listening.reset(fd);
}

std::uint64_t Server::Impl::add_connection(std::function<void()> close) {
  MutexLock lock(mu);
  if (stopped) return 0;
  std::uint64_t id = next_id++;
  closers.emplace(id, std::move(close));
  return id;
}

void Server::Impl::remove_connection(std::uint64_t id) {
  // Counted before the lock: a waiter that registers after this finds the count moved and does not wait.
  closes.fetch_add(1, std::memory_order_acq_rel);
  std::function<void()> wake;
  {
    MutexLock lock(mu);
    closers.erase(id);
    wake = std::exchange(wake_accept, nullptr);
  }
  if (wake) wake();
}

asio::awaitable<void> Server::Impl::wait_for_a_close(asio::any_io_executor ex, std::uint64_t closes_seen,
                                                     std::chrono::milliseconds limit) {
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  {
    // A close counted before this lock is seen here; one after it finds the waker and wakes it.
    MutexLock lock(mu);
    if (stopped || closes.load(std::memory_order_acquire) != closes_seen) co_return;
    wake_accept = [ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); };
  }
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  MutexLock lock(mu);
  wake_accept = nullptr;
}

bool Server::Impl::start_loops(Runtime* runtime) {
  MutexLock lock(mu);
  if (stopped || !loops.empty()) return false;
  const unsigned count = options.loops != 0 ? options.loops : usable_processors();
  for (unsigned i = 0; i < count; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->thread = std::thread([io = &loop->io, runtime] {
      Runtime::Scope scope(runtime);
      current_loop = io;
      io->run();
      current_loop = nullptr;
    });
    loops.push_back(std::move(loop));
  }
  return true;
}

void Server::Impl::end_loops() {
  std::vector<Loop*> running;
  {
    MutexLock lock(mu);
    for (auto& loop : loops) running.push_back(loop.get());
  }
  for (Loop* loop : running) {
    loop->work.reset();
    loop->io.stop();
  }
  for (Loop* loop : running) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  // Destroying a loop destroys the connections still suspended on it.
  std::vector<std::unique_ptr<Loop>> ending;
  MutexLock lock(mu);
  ending.swap(loops);
}

void Server::Impl::stop() {
  std::unordered_map<std::uint64_t, std::function<void()>> open;
  {
    MutexLock lock(mu);
    if (stopped) return;
    stopped = true;
    open.swap(closers);
    if (auto wake = std::exchange(wake_accept, nullptr)) wake();
    // No connection is accepted from here on, whichever loop holds the socket: a shut-down listening
    // socket refuses new connections at once and fails its accept. The holder closes it later.
    if (!listening_closed) ::shutdown(listening_number, SHUT_RDWR);
    listening.reset();
    // Whichever loop holds the listening socket closes it; one that would take it next closes it instead.
    for (auto& loop : loops) {
      asio::post(loop->io, [acceptor = &loop->acceptor] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
      });
    }
  }
  ended.try_send(boost::system::error_code{});
  for (auto& [id, close] : open) close();
}

namespace {

// A failure for want of descriptors or memory: the connection stays queued until one is freed.
bool lacks_resources(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory;
}

// A failure of one connection alone (it was reset while queued, or the call was interrupted).
bool lost_one_connection(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::connection_aborted || ec == errc::interrupted;
}

// Connections that arrived together with the first are accepted at once and go straight to the next
// loops in turn, so a burst waits for one hand-over, not one per connection. Returns the loop after
// the last one given a connection.
std::size_t accept_the_rest(const std::shared_ptr<Server::Impl>& impl, tcp::acceptor& acceptor,
                            std::size_t next, std::size_t count) {
  constexpr int kMostAtOnce = 64;
  boost::system::error_code ec;
  acceptor.non_blocking(true, ec);
  for (int i = 0; i < kMostAtOnce && !ec; ++i) {
    asio::io_context* io = impl->loop_io(next);
    if (io == nullptr) break;
    tcp::socket peer(*io);
    if (acceptor.accept(peer, ec)) break;  // none waiting (or a failure the next loop will meet)
    spawn_on(io->get_executor(), serve_connection(impl, std::move(peer)), "connection");
    next = (next + 1) % count;
  }
  return next;
}

// Runs on loop `index` while it holds the listening socket: accepts a connection, hands the socket to
// the next loop, then serves the connection here. So no other thread stands between a connection's
// accept and its first read, and the loops take new connections in turn.
asio::awaitable<void> accept_one(std::shared_ptr<Server::Impl> impl, std::size_t index, std::size_t count,
                                 tcp::acceptor& acceptor) {
  for (;;) {
    const std::uint64_t closes_seen = impl->closes_so_far();
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      if (impl->accept_starved.load(std::memory_order_relaxed)) impl->accept_starved.store(false);
      const std::size_t next = accept_the_rest(impl, acceptor, (index + 1) % count, count);
      boost::system::error_code release_ec;
      UniqueFd fd(acceptor.release(release_ec));
      if (release_ec) {
        impl->fail(
            std::make_exception_ptr(Error("the listening socket could not move: " + release_ec.message())));
        co_return;
      }
      impl->listen_on(next, std::move(fd));
      co_await serve_connection(impl, std::move(socket));
      co_return;
    }
    {
      MutexLock lock(impl->mu);
      if (impl->stopped) co_return;
    }
    if (ec == asio::error::operation_aborted) co_return;
    if (lost_one_connection(ec)) continue;
    if (!lacks_resources(ec)) {
      impl->fail(std::make_exception_ptr(Error(ec.message())));
      co_return;
    }
    // The open connections are served on as before; this loop accepts again once one of them closes.
    if (!impl->accept_starved.exchange(true)) {
      logger("varno")->error("accepting a connection failed: {}; accepting again once a connection closes",
                             ec.message());
    }
    co_await impl->wait_for_a_close(acceptor.get_executor(), closes_seen, impl->options.starved_retry);
  }
}

}  // namespace

void Server::Impl::listen_on(std::size_t index, UniqueFd fd) {
  Loop* loop = nullptr;
  std::size_t count = 0;
  {
    MutexLock lock(mu);
    if (stopped || index >= loops.size()) return;  // the socket closes here
    loop = loops[index].get();
    count = loops.size();
  }
  asio::post(loop->io, [self = shared_from_this(), loop, index, count,
                        fd = std::make_shared<UniqueFd>(std::move(fd))] {
    {
      MutexLock lock(self->mu);
      if (self->stopped) return;
    }
    boost::system::error_code ec;
    if (loop->acceptor.assign(self->protocol, fd->get(), ec)) {
      {
        MutexLock lock(self->mu);
        self->listening_closed = true;
        fd->reset();
      }
      self->fail(std::make_exception_ptr(Error("the listening socket could not move: " + ec.message())));
      return;
    }
    fd->release();
    spawn_on(loop->io.get_executor(), accept_one(self, index, count, loop->acceptor), "connection");
  });
}

asio::io_context* Server::Impl::loop_io(std::size_t index) {
  MutexLock lock(mu);
  return stopped || index >= loops.size() ? nullptr : &loops[index]->io;
}

void Server::Impl::fail(std::exception_ptr why) {
  {
    MutexLock lock(mu);
    if (!failure) failure = why;
  }
  ended.try_send(boost::system::error_code{});
}

Server::Server(asio::io_context& io, std::shared_ptr<const Router> router, Handler handler,
               ServerOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(router), std::move(handler), std::move(options))) {}

Server::Server(asio::io_context& io, std::shared_ptr<const Router> router, ServerOptions options)
    : Server(io, std::move(router), Handler(), std::move(options)) {}

Server::~Server() {
  stop();
  impl_->end_loops();
}

std::uint16_t Server::port() const {
  return impl_->port;
}

std::string Server::address() const {
  return impl_->options.address + ":" + std::to_string(impl_->port);
}

asio::awaitable<void> Server::serve() {
  auto impl = impl_;
  if (!impl->start_loops(Runtime::try_current())) co_return;
  UniqueFd fd;
  {
    MutexLock lock(impl->mu);
    fd = std::move(impl->listening);
  }
  impl->listen_on(0, std::move(fd));
  co_await impl->ended.async_receive(asio::as_tuple(asio::use_awaitable));
  std::exception_ptr failure;
  {
    MutexLock lock(impl->mu);
    failure = impl->failure;
  }
  if (failure) std::rethrow_exception(failure);
}

void Server::stop() {
  impl_->stop();
}

}  // namespace varno::http
