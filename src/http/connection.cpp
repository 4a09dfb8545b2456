// One connection of the server: the request loop over Beast. Beast stays inside this file, so the rest
// of the program compiles without it.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <optional>
#include <string_view>

#include "base/log.h"
#include "base/text.h"
#include "http/body_rules.h"
#include "http/server_impl.h"

namespace varno::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// After a refusal with the body unread, or before closing, at most this much input is read away (so the
// client sees the answer rather than a reset), for at most this long.
constexpr std::size_t kDrainBytes = 1 << 20;
constexpr std::chrono::seconds kDrainTime{1};
// The most of a whole answer one send hands the system: a longer answer goes out in slices of this
// size, the loop's other connections served between them, so that one long answer never holds them up
// for long (a small route's rate beside eight connections fetching a 1.8 MB list: 256 KiB slices halved
// it, whole answers cut it to a fifth).
constexpr std::size_t kSendSlice = 64 * 1024;
// The send buffer of every connection, asked of the system (which doubles it for its own bookkeeping).
// Left to itself, a loopback connection's buffer grows to tcp_wmem's largest (4 MiB here), so a long
// answer went into the system in a few calls and waited there for the client, in the client's order
// rather than the loop's fair turns, while the loop had nothing to do. 256 KiB holds many times what
// the loopback carries between two wake-ups, so the rate stays, and a long answer goes out in the
// loop's turns, beside the others.
constexpr int kSendBuffer = 128 * 1024;

bool is_malformed(const beast::error_code& ec) {
  static const auto& http_errors = bhttp::make_error_code(bhttp::error::bad_method).category();
  return ec.category() == http_errors && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message;
}

bool expects_continue(const bhttp::request_parser<bhttp::string_body>::value_type& head) {
  auto it = head.find(bhttp::field::expect);
  return it != head.end() && equals_ignore_case(it->value(), "100-continue");
}

// The handler's header fields; the server alone frames the message.
template <typename Message>
void copy_headers(const Headers& from, Message& to) {
  for (const auto& f : from) {
    if (equals_ignore_case(f.name, "content-length") || equals_ignore_case(f.name, "transfer-encoding") ||
        equals_ignore_case(f.name, "connection"))
      continue;
    to.insert(f.name, f.value);
  }
}

class Connection;

// Writes a streamed answer chunk by chunk. Used only on the connection's strand.
class ChunkWriter final : public StreamWriter {
 public:
  ChunkWriter(Connection& conn, bool chunked) : conn_(conn), chunked_(chunked) {}
  asio::awaitable<bool> send(std::string chunk) override;
  bool closed() const override { return closed_.load(std::memory_order_relaxed); }
  void mark_closed() { closed_.store(true, std::memory_order_relaxed); }
  bool chunked() const { return chunked_; }

 private:
  Connection& conn_;
  bool chunked_;
  std::atomic<bool> closed_{false};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::Impl> server, tcp::socket socket)
      : server_(std::move(server)), stream_(std::move(socket)), linger_(stream_.get_executor()) {}

  asio::awaitable<void> run();

 private:
  friend class ChunkWriter;

  // The limit of each wait on the client (ServerOptions::idle_timeout); each deadline below says which
  // operation it bounds.
  std::chrono::milliseconds idle() const { return server_->options.idle_timeout; }
  // One request and its answer; true when the connection stays open for the next.
  asio::awaitable<bool> serve_one();
  asio::awaitable<Response> answer(Request req);
  asio::awaitable<bool> write_whole(Response& res, unsigned version, bool keep, bool is_head);
  // Sends the head and the body as one run of bytes, each call handing the system as much as it takes
  // (up to kSendSlice): an answer of one slice the socket has room for is one call, and no timer is set
  // unless the socket is full.
  asio::awaitable<bool> send_all(std::string_view head, std::string_view body);
  asio::awaitable<void> send_stream(Response& res, unsigned version, bool is_head);
  asio::awaitable<void> produce(Response& res, ChunkWriter& writer);
  asio::awaitable<void> watch(ChunkWriter& writer);
  asio::awaitable<void> refuse_malformed(const beast::error_code& ec);
  // Shuts the send side, reads a little input away, and leaves the socket to be closed.
  asio::awaitable<void> close_gracefully();

  std::shared_ptr<Server::Impl> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;  // reused for every request of the connection
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  asio::steady_timer linger_;
  std::string head_;  // the header of the answer being written (reused by the connection's answers)
};

asio::awaitable<bool> ChunkWriter::send(std::string chunk) {
  if (closed()) co_return false;
  if (chunk.empty()) co_return true;  // an empty chunk would end the body
  // Deadline: this chunk's write. The watching read goes to the socket itself, past the stream's timers.
  conn_.stream_.expires_after(conn_.idle());
  beast::error_code ec;
  if (chunked_) {
    std::tie(ec, std::ignore) =
        co_await asio::async_write(conn_.stream_, bhttp::make_chunk(asio::buffer(chunk)), kTuple);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(conn_.stream_, asio::buffer(chunk), kTuple);
  }
  if (ec) mark_closed();
  co_return !ec;
}

asio::awaitable<void> Connection::run() {
  std::weak_ptr<Connection> weak = weak_from_this();
  auto executor = stream_.get_executor();
  std::uint64_t id = server_->add_connection([weak, executor] {
    asio::post(executor, [weak] {
      if (auto self = weak.lock()) self->stream_.close();
    });
  });
  if (id == 0) co_return;
  // The socket is closed before the server hears of the end, so an accept waiting for a descriptor
  // finds this one free.
  struct Unregister {
    Server::Impl& server;
    beast::tcp_stream& stream;
    std::uint64_t id;
    ~Unregister() {
      beast::error_code ignored;
      stream.socket().close(ignored);
      server.remove_connection(id);
    }
  } unregister{*server_, stream_, id};

  beast::error_code ec;
  stream_.socket().set_option(tcp::no_delay(true), ec);
  stream_.socket().set_option(asio::socket_base::send_buffer_size(kSendBuffer), ec);
  while (co_await serve_one()) {
  }
}

asio::awaitable<bool> Connection::serve_one() {
  using Kind = RouteMatch::Kind;
  auto& parser = parser_.emplace();
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // the route's limit is set once the header tells the route

  // Deadline: the wait for the next request and the reading of its whole header.
  stream_.expires_after(idle());
  auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, kTuple);
  if (ec) {
    if (is_malformed(ec)) co_await refuse_malformed(ec);
    co_return false;
  }
  auto& head = parser.get();
  const unsigned version = head.version();
  const bool is_head = head.method() == bhttp::verb::head;
  bool keep = head.keep_alive();

  Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (const auto& f : head) req.headers.add(std::string(f.name_string()), std::string(f.value()));

  RouteMatch m = server_->router->match(req.method, req.path);
  auto reject = [&m](unsigned status, std::string_view text) {
    m.kind = Kind::rejected;
    m.status = status;
    m.text = std::string(text);
    m.params.clear();
  };
  if (m.kind == Kind::route && m.options.json_body && !is_json_content_type(req.headers.get("content-type")))
    reject(415, kNotJsonContentType);
  const std::uint64_t limit = m.kind == Kind::route ? m.options.body_limit : kDefaultBodyLimit;
  if (m.kind != Kind::rejected && parser.content_length() && *parser.content_length() > limit)
    reject(413, kBodyTooLarge);

  if (m.kind != Kind::rejected && !parser.is_done()) {
    if (version >= 11 && expects_continue(head)) {
      bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, version};
      stream_.expires_after(idle());  // deadline: the 100-continue's write
      auto [wec, wn] = co_await bhttp::async_write(stream_, go_on, kTuple);
      if (wec) co_return false;
    }
    parser.body_limit(limit);
    // Deadline: the whole body, not each read of it: a client that trickles a body holds the connection
    // no longer than one that sends nothing (the local clients send theirs at once).
    stream_.expires_after(idle());
    auto [bec, bn] = co_await bhttp::async_read(stream_, buffer_, parser, kTuple);
    if (bec == bhttp::error::body_limit) {
      reject(413, kBodyTooLarge);
    } else if (is_malformed(bec)) {
      // Broken chunk framing (a size that is not hex or overflows, a missing line end): 400, as for a
      // malformed header.
      co_await refuse_malformed(bec);
      co_return false;
    } else if (bec) {
      co_return false;  // the client broke the body off: there is nobody to answer
    } else {
      req.body = std::move(parser.get().body());
    }
  }
  const bool body_left = !parser.is_done();
  if (body_left) keep = false;
  req.match = std::move(m);

  stream_.expires_never();  // no time limit on handlers
  Response res = co_await answer(std::move(req));
  if (res.stream) {
    co_await send_stream(res, version, is_head);
    co_return false;
  }
  if (!co_await write_whole(res, version, keep, is_head)) co_return false;
  if (!keep) {
    co_await close_gracefully();
    co_return false;
  }
  co_return true;
}

asio::awaitable<Response> Connection::answer(Request req) {
  // The router answers its handlers' failures itself; this catches what the layers around it throw.
  std::string what = req.method + " " + req.path;
  std::exception_ptr failure;
  try {
    co_return co_await server_->handler(std::move(req));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure_response(failure, what);
}

asio::awaitable<bool> Connection::write_whole(Response& res, unsigned version, bool keep, bool is_head) {
  bhttp::response<bhttp::empty_body> out;
  out.version(version);
  out.result(res.status);
  copy_headers(res.headers, out);
  out.keep_alive(keep);
  const bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
  // An owned body and a kept one alike are sent from where they lie, uncopied.
  const std::shared_ptr<const std::string> shared = std::move(res.shared_body);
  const std::string_view body = shared ? std::string_view(*shared) : std::string_view(res.body);
  if (!bodiless) out.content_length(body.size());

  bhttp::response_serializer<bhttp::empty_body> sr(out);
  sr.split(true);
  beast::error_code ec;
  head_.clear();
  sr.next(ec, [&](beast::error_code&, const auto& buffers) {
    head_.resize(asio::buffer_size(buffers));
    asio::buffer_copy(asio::buffer(head_), buffers);
  });
  if (ec) co_return false;
  co_return co_await send_all(head_, is_head || bodiless ? std::string_view() : body);
}

asio::awaitable<bool> Connection::send_all(std::string_view head, std::string_view body) {
  while (!head.empty() || !body.empty()) {
    // Read anew after every wait: the server's stop closes the socket on this loop between two sends,
    // and its old number may already name another file.
    if (!stream_.socket().is_open()) co_return false;
    const int fd = stream_.socket().native_handle();
    const std::string_view part = body.substr(0, kSendSlice > head.size() ? kSendSlice - head.size() : 0);
    std::array<iovec, 2> iov{iovec{const_cast<char*>(head.data()), head.size()},
                             iovec{const_cast<char*>(part.data()), part.size()}};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = iov.size();
    ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    bool waited = false;
    if (sent < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
      // The socket is full: the stream waits until it takes more (for at most the idle time; the
      // server's stop ends the wait too), and sends what it takes then.
      const std::array<asio::const_buffer, 2> rest{asio::buffer(head), asio::buffer(part)};
      stream_.expires_after(idle());  // deadline: this wait for room and the write after it
      auto [ec, written] = co_await stream_.async_write_some(rest, kTuple);
      if (ec) co_return false;
      sent = static_cast<ssize_t>(written);
      waited = true;
    }
    const std::size_t from_head = std::min(head.size(), static_cast<std::size_t>(sent));
    head.remove_prefix(from_head);
    body.remove_prefix(static_cast<std::size_t>(sent) - from_head);
    // Between the slices of a long answer the loop's other connections go first.
    if (!body.empty() && !waited) co_await asio::post(stream_.get_executor(), asio::use_awaitable);
  }
  co_return true;
}

asio::awaitable<void> Connection::send_stream(Response& res, unsigned version, bool is_head) {
  bhttp::response<bhttp::empty_body> out;
  out.version(version);
  out.result(res.status);
  copy_headers(res.headers, out);
  out.keep_alive(false);
  const bool chunked = version >= 11;
  if (chunked) out.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> sr(out);
  stream_.expires_after(idle());  // deadline: the stream's header
  auto [ec, n] = co_await bhttp::async_write_header(stream_, sr, kTuple);
  if (ec) co_return;
  if (is_head) {
    co_await close_gracefully();
    co_return;
  }
  ChunkWriter writer(*this, chunked);
  co_await (produce(res, writer) && watch(writer));
}

asio::awaitable<void> Connection::produce(Response& res, ChunkWriter& writer) {
  try {
    co_await res.stream(writer);
  } catch (const std::exception& e) {
    logger("varno")->error("streamed answer failed: {}", e.what());
  } catch (...) {
    logger("varno")->error("streamed answer failed");
  }
  if (!writer.closed() && writer.chunked()) {
    stream_.expires_after(idle());  // deadline: the last chunk's write
    co_await asio::async_write(stream_, bhttp::make_chunk_last(), kTuple);
  }
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!writer.closed()) {
    // Give the client a moment to read the end and close first.
    linger_.expires_after(kDrainTime);
    co_await linger_.async_wait(kTuple);
  }
  stream_.cancel();  // ends the watching read
}

// The client's silence on a stream is normal, so this read has no deadline: it reads from the socket
// itself, where none of the stream's timers reaches (a write's deadline, set while no read was pending,
// would otherwise hold for the read started after it). A write that times out closes the socket, which
// ends this read too.
asio::awaitable<void> Connection::watch(ChunkWriter& writer) {
  std::array<char, 1024> scratch;
  for (;;) {
    auto [ec, n] = co_await stream_.socket().async_read_some(asio::buffer(scratch), kTuple);
    if (ec) break;  // end of input or an error: the client has gone
  }
  writer.mark_closed();
  linger_.cancel();
}

asio::awaitable<void> Connection::refuse_malformed(const beast::error_code& ec) {
  const bool too_large = ec == bhttp::error::header_limit;
  bhttp::response<bhttp::string_body> out{
      too_large ? bhttp::status::request_header_fields_too_large : bhttp::status::bad_request, 11};
  out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  out.keep_alive(false);
  out.body() = too_large ? "Request Header Fields Too Large" : "Bad Request";
  out.prepare_payload();
  stream_.expires_after(idle());  // deadline: the refusal's write
  auto [wec, n] = co_await bhttp::async_write(stream_, out, kTuple);
  if (!wec) co_await close_gracefully();
}

asio::awaitable<void> Connection::close_gracefully() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream_.expires_after(kDrainTime);  // deadline: the whole drain, its own short one
  std::array<char, 4096> scratch;
  std::size_t total = 0;
  while (total < kDrainBytes) {
    auto [rec, n] = co_await stream_.async_read_some(asio::buffer(scratch), kTuple);
    if (rec) break;
    total += n;
  }
}

}  // namespace

asio::awaitable<void> serve_connection(std::shared_ptr<Server::Impl> server, tcp::socket socket) {
  auto conn = std::make_shared<Connection>(std::move(server), std::move(socket));
  co_await conn->run();
}

}  // namespace varno::http
