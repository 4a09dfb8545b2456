// The connections opened ahead of need: handed out once, and only while fit for a request.
#include "net/warm_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

namespace varno::net {
namespace {

// A listening socket on 127.0.0.1 whose connections the test accepts itself.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&at), size), 0);
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
  }
  std::uint16_t port() const { return port_; }
  UniqueFd accept() { return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

TEST(WarmSocket, HandedOutOnceWhileTheServerKeepsItQuiet) {
  Listener server;
  EXPECT_FALSE(take_warm_socket(server.port()).valid()) << "none opened yet";

  open_warm_socket(server.port());
  UniqueFd server_side = server.accept();
  ASSERT_TRUE(server_side.valid());
  UniqueFd warm = take_warm_socket(server.port());
  ASSERT_TRUE(warm.valid());
  EXPECT_FALSE(take_warm_socket(server.port()).valid()) << "only once";

  // It is the accepted connection: what goes in at one end comes out at the other.
  ASSERT_EQ(::write(warm.get(), "GET", 3), 3);
  char got[4] = {};
  ASSERT_EQ(::read(server_side.get(), got, 3), 3);
  EXPECT_STREQ(got, "GET");
}

TEST(WarmSocket, UnfitConnectionsAreNeverHandedOut) {
  struct Case {
    const char* what;
    std::function<void(UniqueFd&)> server_does;
  };
  const Case cases[] = {
      {"closed by the server", [](UniqueFd& fd) { fd.reset(); }},
      {"the server wrote unasked", [](UniqueFd& fd) { ASSERT_EQ(::write(fd.get(), "x", 1), 1); }},
      {"half closed by the server", [](UniqueFd& fd) { ::shutdown(fd.get(), SHUT_WR); }},
  };
  for (const Case& c : cases) {
    Listener server;
    open_warm_socket(server.port());
    UniqueFd server_side = server.accept();
    ASSERT_TRUE(server_side.valid()) << c.what;
    c.server_does(server_side);
    EXPECT_FALSE(take_warm_socket(server.port()).valid()) << c.what;
  }

  // Nobody listens: the connection is refused and nothing is kept.
  std::uint16_t unused = 0;
  {
    Listener gone;
    unused = gone.port();
  }
  open_warm_socket(unused);
  EXPECT_FALSE(take_warm_socket(unused).valid());
}

TEST(WarmSocket, ANewerConnectionReplacesTheKeptOne) {
  Listener server;
  open_warm_socket(server.port());
  UniqueFd first = server.accept();
  open_warm_socket(server.port());
  UniqueFd second = server.accept();
  ASSERT_TRUE(first.valid() && second.valid());
  // The first was closed when the second took its place.
  char byte = 0;
  EXPECT_EQ(::read(first.get(), &byte, 1), 0);
  EXPECT_TRUE(take_warm_socket(server.port()).valid());
}

}  // namespace
}  // namespace varno::net
