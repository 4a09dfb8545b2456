#include "http/server.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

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
      options(std::move(options_)),
      acceptor_strand(asio::make_strand(io_)),
      acceptor(acceptor_strand) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(options.address, ec);
  if (ec) throw Error("invalid listen address " + options.address + ": " + ec.message());
  tcp::endpoint endpoint(addr, options.port);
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
}

std::uint64_t Server::Impl::add_connection(std::function<void()> close) {
  MutexLock lock(mu);
  if (stopped) return 0;
  std::uint64_t id = next_id++;
  closers.emplace(id, std::move(close));
  return id;
}

void Server::Impl::remove_connection(std::uint64_t id) {
  MutexLock lock(mu);
  closers.erase(id);
}

void Server::Impl::start_loops(Runtime* runtime) {
  if (!loops.empty()) return;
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
}

asio::io_context& Server::Impl::next_loop() {
  return loops[next_loop_index++ % loops.size()]->io;
}

void Server::Impl::end_loops() {
  for (auto& loop : loops) {
    loop->work.reset();
    loop->io.stop();
  }
  for (auto& loop : loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  // Destroying a loop destroys the connections still suspended on it.
  loops.clear();
}

void Server::Impl::stop() {
  std::unordered_map<std::uint64_t, std::function<void()>> open;
  {
    MutexLock lock(mu);
    if (stopped) return;
    stopped = true;
    open.swap(closers);
  }
  asio::post(acceptor_strand, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor.close(ignored);
  });
  for (auto& [id, close] : open) close();
}

namespace {

bool is_transient_accept_error(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory || ec == errc::connection_aborted ||
         ec == errc::interrupted;
}

// Runs on the acceptor's strand.
asio::awaitable<void> accept_loop(std::shared_ptr<Server::Impl> impl) {
  for (;;) {
    auto [ec, accepted] = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      {
        MutexLock lock(impl->mu);
        if (impl->stopped) co_return;
      }
      if (ec == asio::error::operation_aborted) co_return;
      if (!is_transient_accept_error(ec)) throw Error(ec.message());
      logger("varno")->error("accepting a connection failed: {}", ec.message());
      asio::steady_timer pause(impl->acceptor_strand, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // The connection moves to its loop under the lock that `stop` takes first, so no loop ends while
    // a connection is being handed to it.
    MutexLock lock(impl->mu);
    if (impl->stopped) co_return;
    boost::system::error_code move_ec;
    const auto protocol = accepted.local_endpoint(move_ec).protocol();
    if (move_ec) continue;
    const auto handle = accepted.release(move_ec);
    if (move_ec) continue;
    tcp::socket socket(impl->next_loop());
    if (socket.assign(protocol, handle, move_ec)) {
      ::close(handle);
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(impl, std::move(socket)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        logger("varno")->error("connection failed: {}", ex.what());
      } catch (...) {
        logger("varno")->error("connection failed");
      }
    });
  }
}

}  // namespace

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
  impl->start_loops(Runtime::try_current());
  co_await asio::co_spawn(impl->acceptor_strand, accept_loop(impl), asio::use_awaitable);
}

void Server::stop() {
  impl_->stop();
}

}  // namespace varno::http
