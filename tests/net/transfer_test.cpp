/*
 * Runs real libcurl transfers against small servers on the loopback interface, to check folded
 * headers, time limits and the choice of proxy. Each ScriptedServer answers from its own thread
 * and records the request lines, which shows afterwards who was contacted. Tests go through
 * HttpClient with a Recording sink, or through plain_get, which applies the common options to a
 * bare handle. Proxy variables are set with ScopedEnv before the transfers start and put back when
 * the test ends.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/easy_handle.h"
#include "net/http_client.h"
#include "net/transfer_options.h"

namespace varno::net {
namespace {

using namespace std::chrono_literals;

// A server on 127.0.0.1 that answers every connection with the same bytes, then closes it or, with
// `hold`, keeps it open without a further byte until the test ends. It records each request's first line.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string reply, bool hold = false) : reply_(std::move(reply)), hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is 0, so the system picks a free one and getsockname reads it back. Tests
    // running side by side therefore do not collide.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and every member is built, because serve() uses
    // them at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    // The thread has to finish before the listening socket is closed, or it could poll a
    // descriptor that is no longer its own.
    thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy made under the lock, as the server thread may still be adding to the list.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Waits until `fd` is readable or the server stops; false when it stopped.
  bool wait_readable(int fd) const {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      // Polls in slices of 20 ms so that a stop is noticed soon even when nothing arrives. A
      // hang-up also counts as readable; the recv that follows then reports the end.
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // Serves one connection at a time, so a held client keeps later ones waiting.
  void serve() {
    while (wait_readable(fd_)) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string head;
      char buf[4096];
      // Reads up to the blank line that ends the request head, which may come in several pieces.
      while (head.find("\r\n\r\n") == std::string::npos && wait_readable(client)) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        // Recorded before the reply is sent, so a client that has its answer will find its request
        // in requests().
        std::lock_guard lock(mu_);
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      // Held: until the client gives up (its end closes) or the test ends.
      while (hold_ && wait_readable(client) && ::recv(client, buf, sizeof buf, 0) > 0) {
      }
      ::close(client);
    }
  }

  std::string reply_;
  bool hold_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The name is kept as a pointer and must outlive this object, which the literals used here do. A
  // null value removes the variable for the duration.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied, because the setenv or unsetenv below may invalidate the pointer. An empty optional
    // means the variable was unset, which differs from set to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The whole body of a GET with the common options, or the failure's code.
struct Plain {
  CURLcode code = CURLE_OK;
  std::string body;
};
// A failed transfer still returns the bytes that came before the failure, which the total-limit
// test relies on.
Plain plain_get(const std::string& url, const ProxyRule& proxy, TransferLimits limits = {}) {
  EasyHandle easy;
  EXPECT_TRUE(easy);
  Plain out;
  set_common_options(easy.get(), proxy, limits);
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
  // needs. Returning any count other than s * n would make curl abort the transfer.
  curl_easy_setopt(
      easy.get(), CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* user) {
        static_cast<std::string*>(user)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &out.body);
  out.code = curl_easy_perform(easy.get());
  return out;
}

// Content-Length is computed from the body. Each extra header has to bring its own line ending.
std::string answer(std::string_view body, std::string_view extra_headers = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "Connection: close\r\n\r\n" + std::string(body);
}

// What the streamed GET's sink saw.
class Recording : public FetchSink {
 public:
  bool on_head(const ResponseHead& h) override {
    head = h;
    return true;
  }
  bool on_body(std::string_view piece) override {
    body.append(piece);
    return true;
  }
  // Never asks to stop, so these transfers end by completing, failing or reaching a time limit.
  bool keep_going() override { return true; }

  std::optional<ResponseHead> head;
  std::string body;
};

// The second Content-Range begins with a space, so it belongs to X-Note. Read as a field it would
// come last and replace "bytes 0-3/4" with "bytes 9-9/9".
TEST(Transfer, AFoldedLineIsNeverReadAsAFieldOfItsOwn) {
  ScriptedServer server(
      "HTTP/1.1 206 Partial Content\r\nContent-Length: 4\r\nContent-Range: bytes 0-3/4\r\n"
      "X-Note: first part\r\n Content-Range: bytes 9-9/9\r\nConnection: close\r\n\r\nabcd");
  HttpClient client;
  Recording sink;
  const FetchResult r = client.get(server.url(), 0, sink);
  EXPECT_FALSE(r.error) << *r.error;
  ASSERT_TRUE(sink.head);
  EXPECT_EQ(sink.head->status, 206);
  EXPECT_EQ(sink.head->content_range, "bytes 0-3/4");
  EXPECT_EQ(sink.body, "abcd");
}

TEST(Transfer, AnIdleAnswerEndsAtTheIdleLimit) {
  struct Case {
    std::string reply;
    bool answered;
    std::string body;
  };
  const Case cases[] = {
      {"", false, ""},                                                  // nothing after the request
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", true, "ab"},  // a body that stops
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.reply, /*hold=*/true);
    HttpClientSettings settings;
    // Short, to keep the test quick; the error text repeats the limit in seconds.
    settings.idle_timeout = 1s;
    HttpClient client(settings);
    Recording sink;
    const FetchResult r = client.get(server.url(), 0, sink);
    // answered tells the two cases apart: it is false when no head came, and true when the body
    // stopped after 2 of its 10 bytes.
    EXPECT_EQ(r.answered, c.answered) << c.reply;
    EXPECT_EQ(r.error, "no data received for 1 s (idle time-out)") << c.reply;
    EXPECT_EQ(sink.body, c.body);
  }
}

TEST(Transfer, TheTotalLimitEndsAStalledTransfer) {
  ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", /*hold=*/true);
  // Loopback connects at once, so it is the 300 ms total that ends this transfer, not the longer
  // connect limit.
  const Plain r = plain_get(server.url(), ProxyRule::none(), {.connect = 1000ms, .total = 300ms});
  EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(r.body, "ab");
}

TEST(Transfer, LoopbackNeverGoesThroughTheEnvironmentsProxy) {
  ScriptedServer proxy(answer("via proxy"));
  ScriptedServer direct(answer("direct"));
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
  // Names an unrelated host, so the direct route to loopback cannot come from this list. The
  // upper-case variable is cleared so the machine's own setting does not interfere.
  ScopedEnv no_proxy("no_proxy", "example.org");
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);

  // Loopback goes direct, through the streamed GET and any transfer that takes the environment's rule.
  HttpClient client;
  Recording sink;
  EXPECT_FALSE(client.get(direct.url("/streamed"), 0, sink).error);
  EXPECT_EQ(sink.body, "direct");
  const std::string by_name = "http://localhost:" + std::to_string(direct.port()) + "/by-name";
  EXPECT_EQ(plain_get(by_name, ProxyRule::from_environment()).body, "direct");

  // Another host takes the environment's proxy; with the rule "none" it never does.
  EXPECT_EQ(plain_get("http://elsewhere.invalid/x", ProxyRule::from_environment()).body, "via proxy");
  // The .invalid domain is reserved and never resolves, so without a proxy the request has to
  // fail.
  EXPECT_NE(plain_get("http://elsewhere.invalid/y", ProxyRule::none()).code, CURLE_OK);
  // The full URL in the request line is the form sent to a proxy. A single entry shows that
  // neither loopback request nor /y went there.
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{"GET http://elsewhere.invalid/x HTTP/1.1"});
  EXPECT_EQ(direct.requests().size(), 2u);
}

TEST(Transfer, NoProxyStarKeepsEveryRequestOffProxies) {
  ScriptedServer proxy(answer("via proxy"));
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  // The star is given in upper case alone, so this spelling has to be honoured too.
  ScopedEnv no_proxy_upper("NO_PROXY", "*");
  // Failing is the expected result here: the proxy would have answered, while a direct lookup of
  // the host cannot succeed.
  EXPECT_NE(plain_get("http://elsewhere.invalid/x", ProxyRule::from_environment()).code, CURLE_OK);
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace varno::net
