#include "http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/runtime.h"
#include "http/query.h"
#include "send_watch.h"
#include "support/eventually.h"
#include "support/faults.h"
#include "support/test_client.h"

namespace varno::http {
namespace {

using testing::curl_request;
using testing::eventually;
using testing::raw_request;
using testing::RawClient;
using testing::SendWatch;
using namespace std::chrono_literals;

Handler reply(std::function<std::string(const Request&)> text) {
  return [text = std::move(text)](Request req) -> asio::awaitable<Response> {
    co_return text_response(200, text(req));
  };
}

// A layer in the place of the guards that wrap the router: it marks every answer it passes on.
Handler marking_layer(Handler inner) {
  return [inner = std::move(inner)](Request req) -> asio::awaitable<Response> {
    Response res = co_await inner(std::move(req));
    res.headers.add("x-layer", "seen");
    co_return res;
  };
}

// A body longer than a socket takes at once, every byte telling its place.
std::string big_body() {
  std::string body(1'000'003, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 65536) % 26);
  return body;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    router->get("/hello", reply([](const Request&) { return "hello"; }))
        .get("/items/{id}", reply([](const Request& r) { return "item " + r.param("id"); }))
        .post("/items", reply([](const Request&) { return "created"; }))
        .get("/pair/{a}/{b}", reply([](const Request& r) { return r.param("a") + "|" + r.param("b"); }))
        .get("/prefs/{key}", reply([](const Request& r) { return "get " + r.param("key"); }))
        .put("/prefs/{key}", reply([](const Request& r) { return "put " + r.param("key"); }))
        .get("/query", reply([](const Request& r) {
               Query q = parse_query(r.query);
               auto ctx = q.get_u32("ctx");
               auto kv = q.get_u8("kv");
               return (ctx ? std::to_string(*ctx) : "-") + " " + (kv ? std::to_string(*kv) : "-");
             }))
        .post("/echo", reply([this](const Request& r) {
                ++echo_calls_;
                return std::to_string(r.body.size());
              }),
              {.json_body = true})
        .post("/upload", reply([](const Request& r) { return std::to_string(r.body.size()); }),
              {.body_limit = 4 * 1024 * 1024})
        .get("/big", reply([](const Request&) { return big_body(); }))
        .get("/shared/{size}",
             [](Request r) -> asio::awaitable<Response> {
               // A body kept for many answers, handed over shared (and "owned" left in `body` unsent).
               static const auto big = std::make_shared<const std::string>(big_body());
               static const auto small = std::make_shared<const std::string>("kept");
               Response res;
               res.body = "owned";
               res.shared_body = r.param("size") == "big" ? big : small;
               co_return res;
             })
        .get("/reject", [](Request) -> asio::awaitable<Response> { throw Rejection(422, "bad input"); })
        .get("/boom", [](Request) -> asio::awaitable<Response> { throw std::runtime_error("secret detail"); })
        .get("/count",
             [](Request) -> asio::awaitable<Response> {
               Response res;
               res.stream = [](StreamWriter& w) -> asio::awaitable<void> {
                 for (const char* part : {"1", "2", "3"}) co_await w.send(part);
               };
               co_return res;
             })
        .get("/ticks",
             [this](Request) -> asio::awaitable<Response> {
               Response res;
               res.headers.add("content-type", "text/event-stream");
               res.stream = [this](StreamWriter& w) -> asio::awaitable<void> {
                 asio::steady_timer timer(co_await asio::this_coro::executor);
                 while (co_await w.send("data: tick\n\n")) {
                   timer.expires_after(20ms);
                   co_await timer.async_wait(asio::use_awaitable);
                 }
                 ticks_ended_ = true;
               };
               co_return res;
             })
        .get("/quiet",
             [this](Request) -> asio::awaitable<Response> {
               Response res;
               res.headers.add("content-type", "text/event-stream");
               res.stream = [this](StreamWriter& w) -> asio::awaitable<void> {
                 co_await w.send("data: first\n\n");
                 asio::steady_timer timer(co_await asio::this_coro::executor);
                 while (!w.closed()) {  // sends nothing more: only the watching read can notice the client
                   timer.expires_after(10ms);
                   co_await timer.async_wait(asio::use_awaitable);
                 }
                 late_send_ok_ = co_await w.send("data: late\n\n");
                 quiet_ended_ = true;
               };
               co_return res;
             })
        .fallback(reply([](const Request& r) { return "fallback " + r.method + " " + r.path; }));
    router_ = router;
    server_ = std::make_unique<Server>(rt_.io(), router_, marking_layer(Router::handler(router_)),
                                       ServerOptions{.address = "127.0.0.1", .port = 0});
    rt_.start();
    rt_.spawn(serve_until_stopped());
  }

  asio::awaitable<void> serve_until_stopped() {
    co_await server_->serve();
    served_ = true;
  }

  void TearDown() override {
    server_->stop();
    eventually([&] { return served_.load(); }, 5s);
  }

  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(target);
  }

  Runtime rt_{2, 2};
  std::shared_ptr<const Router> router_;
  std::unique_ptr<Server> server_;
  std::atomic<bool> served_{false};
  std::atomic<int> echo_calls_{0};
  std::atomic<bool> ticks_ended_{false}, quiet_ended_{false}, late_send_ok_{true};
};

TEST_F(ServerTest, RoutesPathsMethodsAndParameters) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* allow = nullptr;
  } cases[] = {
      {"GET", "/hello", 200, "hello"},
      {"GET", "/items/42", 200, "item 42"},
      {"GET", "/items/42?x=1", 200, "item 42"},
      {"GET", "/items/a%20b%2Fc+d", 200, "item a b/c+d"},
      {"GET", "/items/caf%C3%A9", 200, "item café"},
      {"GET", "/pair/x/y", 200, "x|y"},
      {"PUT", "/prefs/theme", 200, "put theme"},
      {"GET", "/items/%zz", 400,
       "Invalid URL: cannot decode the path segment `%zz` (bad percent-encoding or not UTF-8)"},
      {"GET", "/items/%FF", 400,
       "Invalid URL: cannot decode the path segment `%FF` (bad percent-encoding or not UTF-8)"},
      // 405 lists the path's methods, GET bringing HEAD; the router answers, not the fallback.
      {"POST", "/hello", 405, "", "GET, HEAD"},
      {"DELETE", "/prefs/theme", 405, "", "GET, HEAD, PUT"},
      {"GET", "/items", 405, "", "POST"},
      // A trailing slash, an empty or an extra segment is another path.
      {"GET", "/hello/", 200, "fallback GET /hello/"},
      {"GET", "/items/", 200, "fallback GET /items/"},
      {"GET", "/items/4/extra", 200, "fallback GET /items/4/extra"},
      {"GET", "/api/unknown", 200, "fallback GET /api/unknown"},
      {"PATCH", "/nowhere", 200, "fallback PATCH /nowhere"},
      {"GET", "/query?ctx=4096&kv=2", 200, "4096 2"},
      {"GET", "/query", 200, "- -"},
      {"GET", "/query?kv=256", 400,
       "Failed to deserialize query string: field `kv`: `256` is out of range for u8"},
      {"GET", "/query?ctx=1&ctx=2", 400, "Failed to deserialize query string: duplicate field `ctx`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    RawClient client(server_->port());
    ASSERT_TRUE(client.send(raw_request(c.method, c.target)));
    auto res = client.read_response();
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("x-layer"), "seen");
    if (c.allow) {
      EXPECT_EQ(res.header("allow"), c.allow);
    }
    if (c.status == 400) {
      EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(ServerTest, KeepsConnectionsAliveAcrossRequests) {
  RawClient client(server_->port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send(raw_request("GET", "/hello")));
    EXPECT_EQ(client.read_response().body, "hello");
  }
  // HEAD: the GET answer's headers, no body (a leaked body would garble the next answer).
  ASSERT_TRUE(client.send(raw_request("HEAD", "/hello")));
  auto head = client.read_response(/*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "5");
  // Pipelined: a body, then another request in the same write.
  ASSERT_TRUE(client.send(raw_request("POST", "/echo", {"Content-Type: application/json"}, "{\"a\":1}") +
                          raw_request("GET", "/items/2")));
  EXPECT_EQ(client.read_response().body, "7");
  EXPECT_EQ(client.read_response().body, "item 2");
  ASSERT_TRUE(client.send(raw_request("GET", "/hello", {"Connection: close"})));
  auto last = client.read_response();
  EXPECT_EQ(last.body, "hello");
  EXPECT_EQ(last.header("connection"), "close");
  EXPECT_TRUE(client.closed_by_server());
}

// A big body arrives whole with its length, HEAD still gets the length alone, and the connection still
// frames the next answer: owned or shared between answers, to a client with the system's window and to
// one with a small window.
TEST_F(ServerTest, BigBodiesArriveWholeAndKeepTheConnectionFramed) {
  const struct {
    const char* target;
    std::string body;
  } cases[] = {
      {"/big", big_body()}, {"/shared/big", big_body()}, {"/shared/small", "kept"}, {"/hello", "hello"}};
  for (const int receive_buffer : {0, 4096}) {
    RawClient client(server_->port(), receive_buffer);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.target) + (receive_buffer ? ", small window" : ""));
      // Five at once, read only once the server has filled the socket, so sends stop part-way through
      // a piece and go on once the client reads.
      std::string five;
      for (int round = 0; round < 5; ++round) five += raw_request("GET", c.target);
      ASSERT_TRUE(client.send(five));
      std::this_thread::sleep_for(50ms);
      for (int round = 0; round < 5; ++round) {
        auto big = client.read_response();
        EXPECT_EQ(big.status, 200);
        EXPECT_EQ(big.header("content-length"), std::to_string(c.body.size()));
        EXPECT_TRUE(big.body == c.body);
      }
      ASSERT_TRUE(client.send(raw_request("HEAD", c.target)));
      auto head = client.read_response(/*head=*/true);
      EXPECT_EQ(head.header("content-length"), std::to_string(c.body.size()));
      ASSERT_TRUE(client.send(raw_request("GET", "/hello")));
      EXPECT_EQ(client.read_response().body, "hello");
    }
  }
}

// A socket with little room takes a few bytes at a time, inside the header as inside the body: what
// the system took of the header is never sent again, and what it left is never dropped.
TEST_F(ServerTest, AnswersArriveWholeWhenEverySendIsPartial) {
  const struct {
    const char* target;
    std::size_t cap;
    std::string body;
  } cases[] = {{"/hello", 1, "hello"},
               {"/shared/small", 7, "kept"},
               {"/items/7", 13, "item 7"},
               {"/shared/big", 4093, big_body()}};
  RawClient client(server_->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " at most " + std::to_string(c.cap) + " bytes a send");
    SendWatch::cap(c.cap);
    ASSERT_TRUE(client.send(raw_request("GET", c.target) + raw_request("HEAD", c.target)));
    auto res = client.read_response();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("x-layer"), "seen");
    EXPECT_EQ(res.header("content-length"), std::to_string(c.body.size()));
    EXPECT_TRUE(res.body == c.body);
    auto head = client.read_response(/*head=*/true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(c.body.size()));
  }
  SendWatch::cap(0);
  ASSERT_TRUE(client.send(raw_request("GET", "/hello")));
  EXPECT_EQ(client.read_response().body, "hello");
}

TEST_F(ServerTest, BodyLimitsByContentLength) {
  struct Case {
    const char* target;
    std::size_t size;
    const char* content_type;
    long status;
    std::string body;
  } cases[] = {
      {"/echo", 2'097'152, "Content-Type: application/json", 200, "2097152"},
      {"/echo", 2'097'153, "Content-Type: application/json", 413, std::string(kBodyTooLarge)},
      {"/upload", 3'145'728, "Content-Type: application/octet-stream", 200, "3145728"},
      {"/upload", 4'194'305, "Content-Type: application/octet-stream", 413, std::string(kBodyTooLarge)},
      {"/nowhere", 2'097'153, "Content-Type: application/octet-stream", 413, std::string(kBodyTooLarge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.size));
    // curl sends `Expect: 100-continue` for bodies this large and waits for the answer to it.
    auto res = curl_request("POST", url(c.target), {c.content_type}, std::string(c.size, 'x'));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST_F(ServerTest, BodyLimitsByChunkedBody) {
  for (std::size_t size : {2'097'152u, 2'097'153u}) {
    SCOPED_TRACE(size);
    RawClient client(server_->port());
    std::string request =
        raw_request("POST", "/echo", {"Content-Type: application/json", "Transfer-Encoding: chunked"});
    const std::size_t piece = 65'536;
    for (std::size_t sent = 0; sent < size; sent += piece) {
      std::size_t n = std::min(piece, size - sent);
      char hex[32];
      std::snprintf(hex, sizeof hex, "%zx\r\n", n);
      request += hex + std::string(n, 'x') + "\r\n";
    }
    request += "0\r\n\r\n";
    client.send(request);
    auto res = client.read_response();
    if (size == 2'097'152u) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, "2097152");
    } else {
      EXPECT_EQ(res.status, 413);
      EXPECT_EQ(res.body, kBodyTooLarge);
      EXPECT_EQ(res.header("x-layer"), "seen");  // early refusals pass through the layers too
      EXPECT_TRUE(client.closed_by_server());
    }
  }
}

TEST_F(ServerTest, JsonContentTypeIsCheckedBeforeTheBody) {
  struct Case {
    std::vector<std::string> headers;
    std::string sent;  // may be shorter than the Content-Length: the server must not wait for it
    int status;
    std::string body;
  } cases[] = {
      {{"Content-Type: text/plain", "Content-Length: 3000000"}, "", 415, std::string(kNotJsonContentType)},
      {{"Content-Length: 2"}, "{}", 415, std::string(kNotJsonContentType)},
      {{"Content-Type: application/json; charset=utf-8", "Content-Length: 2"}, "{}", 200, "2"},
      {{"Content-Type: application/problem+json", "Content-Length: 2"}, "{}", 200, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.front());
    RawClient client(server_->port());
    ASSERT_TRUE(client.send(raw_request("POST", "/echo", c.headers) + c.sent));
    auto res = client.read_response();
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("x-layer"), "seen");
  }
  EXPECT_EQ(echo_calls_, 2);
}

TEST_F(ServerTest, AnswersExpectContinue) {
  RawClient client(server_->port());
  ASSERT_TRUE(client.send(raw_request(
      "POST", "/echo", {"Content-Type: application/json", "Content-Length: 5", "Expect: 100-continue"})));
  EXPECT_EQ(client.read_response().status, 100);
  ASSERT_TRUE(client.send("[1,2]"));
  EXPECT_EQ(client.read_response().body, "5");

  // Refused at once, without the go-ahead.
  ASSERT_TRUE(client.send(
      raw_request("POST", "/echo",
                  {"Content-Type: application/json", "Content-Length: 2097153", "Expect: 100-continue"})));
  EXPECT_EQ(client.read_response().status, 413);
}

TEST_F(ServerTest, BodyBrokenOffIsClosedQuietly) {
  RawClient client(server_->port());
  ASSERT_TRUE(client.send(
      raw_request("POST", "/echo", {"Content-Type: application/json", "Content-Length: 100"}) + "[1,2,3"));
  client.shutdown_send();
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_EQ(echo_calls_, 0);
}

TEST_F(ServerTest, BrokenChunkFramingIsAnswered400) {
  // A chunk size too large for 64 bits, a size that is not hex, and a chunk without its line end: each is
  // a framing error, answered like a malformed header.
  for (const char* body :
       {"10000000000000000\r\nx\r\n0\r\n\r\n", "zz\r\nx\r\n0\r\n\r\n", "1\r\nxy0\r\n\r\n"}) {
    SCOPED_TRACE(body);
    RawClient client(server_->port());
    ASSERT_TRUE(client.send(
        raw_request("POST", "/echo", {"Content-Type: application/json", "Transfer-Encoding: chunked"}) +
        body));
    auto res = client.read_response();
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "Bad Request");
    EXPECT_TRUE(client.closed_by_server());
  }
  EXPECT_EQ(echo_calls_, 0);
}

TEST_F(ServerTest, HandlerFailuresBecomePlainTextAnswers) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  logger("varno")->sinks().push_back(sink);

  RawClient client(server_->port());
  ASSERT_TRUE(client.send(raw_request("GET", "/reject") + raw_request("GET", "/boom") +
                          raw_request("GET", "/hello")));
  auto rejected = client.read_response();
  EXPECT_EQ(rejected.status, 422);
  EXPECT_EQ(rejected.body, "bad input");
  EXPECT_EQ(rejected.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rejected.header("x-layer"), "seen");  // the layers around the router see failures as answers
  auto failed = client.read_response();
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Internal Server Error");  // the cause goes to the log, not to the client
  EXPECT_EQ(client.read_response().body, "hello");  // and the connection lives on

  logger("varno")->sinks().pop_back();
  auto lines = sink->last_formatted();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("GET /boom failed: secret detail"), std::string::npos) << lines.back();
}

TEST_F(ServerTest, StreamsChunksAndEndsTheConnection) {
  RawClient client(server_->port());
  ASSERT_TRUE(client.send(raw_request("GET", "/count")));
  auto res = client.read_response();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("transfer-encoding"), "chunked");
  EXPECT_EQ(res.body, "123");
  EXPECT_TRUE(client.closed_by_server());

  RawClient head(server_->port());
  ASSERT_TRUE(head.send(raw_request("HEAD", "/count")));
  EXPECT_EQ(head.read_response(/*head=*/true).status, 200);
  EXPECT_TRUE(head.closed_by_server());
}

TEST_F(ServerTest, StreamNoticesAClientThatWentAway) {
  struct Case {
    const char* target;
    std::atomic<bool>* ended;
  } cases[] = {{"/ticks", &ticks_ended_}, {"/quiet", &quiet_ended_}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawClient client(server_->port());
    ASSERT_TRUE(client.send(raw_request("GET", c.target)));
    auto head = client.read_head();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
    EXPECT_FALSE(client.read_chunk().empty());
    client.close();
    EXPECT_TRUE(eventually([&] { return c.ended->load(); }, 5s));
  }
  EXPECT_FALSE(late_send_ok_);
}

TEST_F(ServerTest, StopEndsServingAndOpenConnections) {
  RawClient client(server_->port());
  ASSERT_TRUE(client.send(raw_request("GET", "/hello")));
  EXPECT_EQ(client.read_response().body, "hello");
  server_->stop();
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_TRUE(eventually([&] { return served_.load(); }, 5s));
  EXPECT_THROW(RawClient{server_->port()}, std::runtime_error);
}

TEST(ServerDeadline, IdleAndHalfSentHeadersAreClosed) {
  Runtime rt(1, 1);
  auto router = std::make_shared<Router>();
  Server server(rt.io(), router, ServerOptions{.address = "127.0.0.1", .port = 0, .idle_timeout = 200ms});
  rt.spawn(server.serve());
  rt.start();
  RawClient idle(server.port());
  RawClient slow(server.port());
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(slow.closed_by_server());
  server.stop();
}

// The idle time bounds a request's whole header and its whole body, not each read of them: a request
// that comes a piece every 100 ms, each piece well within the 300 ms idle time, is cut once the time
// has passed since the header's (or the body's) start, and its handler never runs.
TEST(ServerDeadline, AHeaderOrBodyThatTricklesIsCutAfterTheIdleTime) {
  Runtime rt(1, 1);
  std::atomic<int> handled{0};
  auto router = std::make_shared<Router>();
  router->post("/upload", [&handled](Request) -> asio::awaitable<Response> {
    ++handled;
    co_return text_response(200, "ok");
  });
  Server server(rt.io(), router, ServerOptions{.address = "127.0.0.1", .port = 0, .idle_timeout = 300ms});
  rt.spawn(server.serve());
  rt.start();
  const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 12\r\n\r\n";
  const struct {
    const char* what;
    std::string at_once;
    std::vector<std::string> trickled;
  } cases[] = {
      {"header",
       "POST /upload HTTP/1.1\r\n",
       {"Host: 127.0.0.1\r\n", "X-A: 1\r\n", "X-B: 2\r\n", "X-C: 3\r\n", "X-D: 4\r\n", "X-E: 5\r\n",
        "Content-Length: 2\r\n", "\r\n", "ab"}},
      {"body", head, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.at_once));
    for (const auto& piece : c.trickled) {
      std::this_thread::sleep_for(100ms);
      if (!client.send(piece)) break;
    }
    EXPECT_TRUE(client.closed_by_server());
  }
  EXPECT_EQ(handled.load(), 0);
  server.stop();
}

// The idle time bounds only a write the client does not take: a stream that writes all along is never
// cut by it, also when its first chunk goes out before anything waits.
TEST(ServerDeadline, AStreamThatKeepsWritingOutlivesTheIdleTime) {
  Runtime rt(1, 1);
  auto router = std::make_shared<Router>();
  router->get("/steady", [](Request) -> asio::awaitable<Response> {
    Response res;
    res.stream = [](StreamWriter& w) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 50; ++i) {  // a second in all, five times the idle time
        if (!co_await w.send(std::to_string(i) + ",")) co_return;
        timer.expires_after(20ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    co_return res;
  });
  std::atomic<bool> flood_ended{false};
  router->get("/flood", [&flood_ended](Request) -> asio::awaitable<Response> {
    Response res;
    res.stream = [&flood_ended](StreamWriter& w) -> asio::awaitable<void> {
      while (co_await w.send(std::string(1 << 20, 'x'))) {
      }
      flood_ended = true;
    };
    co_return res;
  });
  Server server(rt.io(), router, ServerOptions{.address = "127.0.0.1", .port = 0, .idle_timeout = 200ms});
  rt.spawn(server.serve());
  rt.start();
  // A client that takes nothing: the write that waits on its full socket gives up after the idle time.
  RawClient stalled(server.port());
  ASSERT_TRUE(stalled.send(raw_request("GET", "/flood")));
  EXPECT_TRUE(eventually([&] { return flood_ended.load(); }, 5s));

  std::string expected;
  for (int i = 0; i < 50; ++i) expected += std::to_string(i) + ",";
  RawClient client(server.port());
  ASSERT_TRUE(client.send(raw_request("GET", "/steady")));
  testing::RawResponse res;
  ASSERT_NO_THROW(res = client.read_response());  // through its last chunk
  EXPECT_EQ(res.body, expected);
  EXPECT_TRUE(client.closed_by_server());
  server.stop();
}

// The server's stop closes a connection in the middle of a long answer that goes out slice by slice to
// a client reading as fast as it can: no send after the close reaches the closed descriptor, whose
// number may already name another file of the program.
TEST(ServerStop, NoSendReachesTheDescriptorOfAClosedConnection) {
  static const auto huge = std::make_shared<const std::string>(std::size_t{64} << 20, 'x');
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    Runtime rt(1, 1);
    auto router = std::make_shared<Router>();
    router->get("/huge", [](Request) -> asio::awaitable<Response> {
      Response res;
      res.shared_body = huge;
      co_return res;
    });
    auto server = std::make_unique<Server>(rt.io(), router,
                                           ServerOptions{.address = "127.0.0.1", .port = 0, .loops = 1});
    rt.spawn(server->serve());
    rt.start();
    const int before = SendWatch::closed_sends();
    RawClient client(server->port());
    ASSERT_TRUE(client.send(raw_request("GET", "/huge")));
    EXPECT_EQ(client.read_head().status, 200);
    ASSERT_EQ(client.skip(std::size_t{4} << 20), std::size_t{4} << 20);
    server->stop();
    EXPECT_LT(client.skip(huge->size()), huge->size());  // cut off by the stop
    server.reset();  // its loop has ended: every send the connection made is made
    EXPECT_EQ(SendWatch::closed_sends(), before);
  }
}

// Connections go to the server's loops in turn; each connection is served on its loop's one thread
// (never a worker of the runtime that accepts), where a handler reaches that runtime and its pool.
TEST(ServerLoops, EachConnectionStaysOnOneLoopThreadOfTheRuntime) {
  Runtime rt(1, 1);
  std::atomic<std::thread::id> worker{};
  auto router = std::make_shared<Router>();
  router->get("/where", [](Request) -> asio::awaitable<Response> {
    std::ostringstream id;
    id << std::this_thread::get_id();
    // Through the blocking pool of the runtime and back to the loop.
    const int answer = co_await run_blocking([] { return 42; });
    std::ostringstream after;
    after << std::this_thread::get_id();
    co_return text_response(
        200, id.str() + (id.str() == after.str() ? " back " : " elsewhere ") + std::to_string(answer));
  });
  Server server(rt.io(), router, ServerOptions{.address = "127.0.0.1", .port = 0, .loops = 2});
  rt.spawn([](Server& s, std::atomic<std::thread::id>& w) -> asio::awaitable<void> {
    w = std::this_thread::get_id();
    co_await s.serve();
  }(server, worker));
  rt.start();

  std::vector<std::unique_ptr<RawClient>> clients;
  std::set<std::string> threads;
  std::vector<std::string> in_order;
  for (int c = 0; c < 4; ++c) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    std::set<std::string> own;
    for (int r = 0; r < 3; ++r) {
      ASSERT_TRUE(clients.back()->send(raw_request("GET", "/where")));
      const std::string body = clients.back()->read_response().body;
      const auto space = body.find(' ');
      EXPECT_EQ(body.substr(space), " back 42") << body;
      own.insert(body.substr(0, space));
    }
    EXPECT_EQ(own.size(), 1u) << "connection " << c;
    threads.insert(own.begin(), own.end());
    in_order.push_back(*own.begin());
  }
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_NE(in_order[0], in_order[1]);
  EXPECT_EQ(in_order[0], in_order[2]);
  EXPECT_EQ(in_order[1], in_order[3]);
  std::ostringstream worker_id;
  worker_id << worker.load();
  EXPECT_FALSE(threads.contains(worker_id.str()));
  server.stop();
  for (auto& client : clients) EXPECT_TRUE(client->closed_by_server());
}

// Connections that arrive together are all served, still spread over the loops in turn.
TEST(ServerLoops, ABurstOfConnectionsIsSpreadOverTheLoops) {
  Runtime rt(1, 1);
  auto router = std::make_shared<Router>();
  router->get("/where", reply([](const Request&) {
                std::ostringstream id;
                id << std::this_thread::get_id();
                return id.str();
              }));
  Server server(rt.io(), router, ServerOptions{.address = "127.0.0.1", .port = 0, .loops = 3});
  rt.spawn(server.serve());
  rt.start();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int c = 0; c < 12; ++c) clients.push_back(std::make_unique<RawClient>(server.port()));
  std::map<std::string, int> per_thread;
  for (auto& client : clients) {
    ASSERT_TRUE(client->send(raw_request("GET", "/where")));
    ++per_thread[client->read_response().body];
  }
  EXPECT_EQ(per_thread.size(), 3u);
  for (const auto& [thread, served] : per_thread) EXPECT_EQ(served, 4) << thread;
  server.stop();
}

// The process's CPU time so far (all threads).
std::chrono::microseconds process_cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return std::int64_t{t.tv_sec} * 1'000'000 + t.tv_usec; };
  return std::chrono::microseconds(us(usage.ru_utime) + us(usage.ru_stime));
}

// With every descriptor in use, a new connection waits in the queue: the connections already open are
// served on, nothing spins meanwhile, the failure is logged once, and the waiting connection is taken
// as soon as an open one closes: the close wakes the accept, whose own retry is set far beyond the
// test's wait.
TEST(ServerLimits, WithoutADescriptorLeftAcceptingWaitsForAConnectionToClose) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  logger("varno")->sinks().push_back(sink);
  Runtime rt(1, 1);
  auto router = std::make_shared<Router>();
  router->get("/hello", reply([](const Request&) { return "hello"; }));
  Server server(rt.io(), router,
                ServerOptions{.address = "127.0.0.1", .port = 0, .loops = 1, .starved_retry = 60s});
  rt.spawn(server.serve());
  rt.start();
  auto open = std::make_unique<RawClient>(server.port());
  ASSERT_TRUE(open->send(raw_request("GET", "/hello")));
  ASSERT_EQ(open->read_response().body, "hello");
  const int waiting_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(waiting_fd, 0);

  // No new descriptor can be made from here on.
  testing::DescriptorsUsedUp used_up;
  ASSERT_TRUE(used_up.in_force());

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server.port());
  ASSERT_EQ(::connect(waiting_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);  // queued
  const std::string request = raw_request("GET", "/hello");
  ASSERT_EQ(::send(waiting_fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));

  const auto cpu_before = process_cpu_time();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(open->send(raw_request("GET", "/hello")));
    EXPECT_EQ(open->read_response().body, "hello");
  }
  // Half a second of waiting costs the process a small part of that in processor time.
  EXPECT_LT(process_cpu_time() - cpu_before, 150ms);
  pollfd p{waiting_fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // not answered yet

  open.reset();  // one connection closes: its descriptor is the waiting one's
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char answer[256];
  const ssize_t n = ::recv(waiting_fd, answer, sizeof answer, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(answer, static_cast<std::size_t>(n)).rfind("HTTP/1.1 200 OK", 0), 0u);
  ::close(waiting_fd);
  server.stop();

  logger("varno")->sinks().pop_back();
  int failures = 0;
  for (const auto& line : sink->last_formatted()) {
    if (line.find("accepting a connection failed: Too many open files") != std::string::npos) ++failures;
  }
  EXPECT_EQ(failures, 1);
}

TEST(ServerBind, ATakenPortIsReportedWithTheSystemText) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  Runtime rt(1, 1);
  try {
    Server server(rt.io(), std::make_shared<Router>(),
                  ServerOptions{.address = "127.0.0.1", .port = ntohs(addr.sin_port)});
    ADD_FAILURE() << "bound a taken port";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Address already in use");
  }
  ::close(fd);
}

}  // namespace
}  // namespace varno::http
