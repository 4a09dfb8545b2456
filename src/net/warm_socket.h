// Connections to a server on this machine opened before a request needs them. The bundled inference
// server closes its connection after every streamed answer, so without one kept ready each exchange
// would first connect and then wait for the server to hand the new connection to one of its workers;
// a connection opened while nothing waited on it takes both off the path to the first byte.
//
// At most one connection is kept per port, to 127.0.0.1. One is handed out only while it is established,
// unused and younger than `kWarmSocketMaxAge` (servers close idle connections after a few seconds:
// the inference server after five), and only once. No request has gone over it; the taker owns it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>

#include "base/unique_fd.h"

namespace varno::net {

inline constexpr std::chrono::milliseconds kWarmSocketMaxAge{4000};

// Opens a connection to 127.0.0.1:`port` without waiting for it, in place of the kept one. Best effort: a
// failure keeps nothing.
void open_warm_socket(std::uint16_t port);

// The kept connection to `port`, or an empty descriptor when there is none fit for a request. Either way
// none is kept afterwards.
UniqueFd take_warm_socket(std::uint16_t port);

// Lets `curl` take the kept connection to `port` whenever its transfer needs a new connection (none of its
// cache is alive): libcurl then sends at once on it instead of connecting, and closes it as its own. Without
// a kept one libcurl makes a socket as usual. Options stay set until the next curl_easy_reset; the object
// must outlive the transfer.
class WarmSocketLender {
 public:
  // With `lend` false nothing kept is handed out (a request sent again after the kept connection failed
  // it), and the sockets libcurl asks for are still made and watched here.
  WarmSocketLender(CURL* curl, std::uint16_t port, bool lend = true);
  WarmSocketLender(const WarmSocketLender&) = delete;
  WarmSocketLender& operator=(const WarmSocketLender&) = delete;

  // Whether libcurl asked for a new connection, and whether it got the kept one.
  bool asked() const { return asked_; }
  bool lent() const { return lent_ != CURL_SOCKET_BAD; }
  // EMFILE or ENFILE when the transfer failed with `code` because the socket made in place of a kept one
  // was refused a descriptor (libcurl keeps no errno then), 0 otherwise; as DescriptorWatch tells it.
  int shortage_behind(CURLcode code) const { return code == CURLE_COULDNT_CONNECT ? shortage_ : 0; }

 private:
  static curl_socket_t on_open(void* self, curlsocktype purpose, struct curl_sockaddr* address);
  static int on_options(void* self, curl_socket_t fd, curlsocktype purpose);

  std::uint16_t port_;
  bool lend_;
  bool asked_ = false;
  curl_socket_t lent_ = CURL_SOCKET_BAD;
  int shortage_ = 0;
};

}  // namespace varno::net
