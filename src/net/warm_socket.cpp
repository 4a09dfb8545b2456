/*
 * Keeps at most one early-opened loopback connection per port and hands it to a later transfer.
 * `open_warm_socket` starts the connect and stores the socket without knowing how it ends;
 * `take_warm_socket` removes it and only then checks its age and state. `WarmSocketLender` plugs
 * that into libcurl through two callbacks: one supplies the socket, the other says it is already
 * connected. The store is shared by the whole process and guarded by a mutex.
 */
#include "net/warm_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"
#include "net/easy_handle.h"

namespace varno::net {
namespace {

using Clock = std::chrono::steady_clock;

struct Kept {
  UniqueFd fd;
  Clock::time_point opened;
};

class Keeper {
 public:
  // Keeps `fd` for `port`; returns the one let go, to be closed outside the lock.
  UniqueFd keep(std::uint16_t port, UniqueFd fd) {
    MutexLock lock(mu_);
    Kept& slot = kept_[port];
    // On a port's first use the new slot is empty, so an empty descriptor goes back to the caller.
    std::swap(slot.fd, fd);
    slot.opened = Clock::now();
    return fd;
  }

  Kept take(std::uint16_t port) {
    MutexLock lock(mu_);
    const auto it = kept_.find(port);
    if (it == kept_.end()) return {};
    Kept out = std::move(it->second);
    // Removed before anyone judges it, so two callers cannot get the same connection.
    kept_.erase(it);
    return out;
  }

 private:
  Mutex mu_;
  // State below is protected by `mu_`.
  std::unordered_map<std::uint16_t, Kept> kept_ VARNO_GUARDED_BY(mu_);
};

Keeper& keeper() {
  static auto* k = new Keeper;  // never destroyed: turns may end after main returns
  return *k;
}

UniqueFd connect_without_waiting(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.valid()) return {};
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A non-blocking connect normally reports EINPROGRESS while the handshake goes on;
  // `fit_for_request` later finds out how it ended.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
    return {};
  return fd;
}

// Established, and nothing to read: a server that closed it, or sent anything unasked, makes it unfit.
bool fit_for_request(int fd) {
  pollfd p{fd, POLLIN | POLLOUT | POLLRDHUP, 0};
  // A zero time-out never waits: a connection still in its handshake has no events and counts as
  // unfit.
  if (::poll(&p, 1, 0) != 1) return false;
  if ((p.revents & POLLOUT) == 0) return false;
  // POLLIN is also raised at end of stream, so unasked data and a close by the server are both
  // caught.
  if ((p.revents & (POLLIN | POLLRDHUP | POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

}  // namespace

void open_warm_socket(std::uint16_t port) {
  if (port == 0) return;
  UniqueFd fd = connect_without_waiting(port);
  if (!fd.valid()) return;
  UniqueFd let_go = keeper().keep(port, std::move(fd));  // closed here, unlocked
}

UniqueFd take_warm_socket(std::uint16_t port) {
  Kept kept = keeper().take(port);
  if (!kept.fd.valid()) return {};
  // Exactly 4000 ms still passes. On this and the other early returns `kept` closes the socket as
  // it goes out of scope.
  if (Clock::now() - kept.opened > kWarmSocketMaxAge) return {};
  if (!fit_for_request(kept.fd.get())) return {};
  return std::move(kept.fd);
}

// libcurl stores `this`, so the object must stay at its address while the options are set.
WarmSocketLender::WarmSocketLender(CURL* curl, std::uint16_t port, bool lend) : port_(port), lend_(lend) {
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &WarmSocketLender::on_open);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &WarmSocketLender::on_options);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, this);
}

curl_socket_t WarmSocketLender::on_open(void* self, curlsocktype purpose, struct curl_sockaddr* address) {
  auto* s = static_cast<WarmSocketLender*>(self);
  if (purpose == CURLSOCKTYPE_IPCXN && !s->asked_) {
    // Set on the first request even when nothing is lent, so a further socket for the same
    // transfer is made fresh.
    s->asked_ = true;
    UniqueFd warm = s->lend_ ? take_warm_socket(s->port_) : UniqueFd();
    if (warm.valid()) {
      // libcurl owns and closes the socket from here on; `lent_` keeps just the number, for
      // `on_options` to compare.
      s->lent_ = warm.release();
      return s->lent_;
    }
  }
  return open_transfer_socket(*address, s->shortage_);
}

int WarmSocketLender::on_options(void* self, curl_socket_t fd, curlsocktype) {
  auto* s = static_cast<WarmSocketLender*>(self);
  // Makes libcurl skip its own connect for the lent socket. With nothing lent, `lent_` is
  // CURL_SOCKET_BAD and matches no real socket.
  return fd == s->lent_ ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

}  // namespace varno::net
