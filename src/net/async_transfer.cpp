#include "net/async_transfer.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"
#include "net/easy_handle.h"

namespace varno::net {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// libcurl's wishes for one socket, kept in the epoll set (level-triggered).
int on_socket(CURL* /*easy*/, curl_socket_t fd, int what, void* epoll_fd, void* /*socket_data*/) {
  const int set = *static_cast<int*>(epoll_fd);
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
  ev.data.fd = fd;
  if (::epoll_ctl(set, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT)
    ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev);
  return 0;
}

}  // namespace

MultiHandle::MultiHandle() {
  if (init_curl() != CURLE_OK) return;
  auto state = std::make_unique<State>();
  state->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (state->epoll_fd < 0) return;
  state->multi = curl_multi_init();
  if (state->multi == nullptr) return;
  curl_multi_setopt(state->multi, CURLMOPT_SOCKETFUNCTION, on_socket);
  curl_multi_setopt(state->multi, CURLMOPT_SOCKETDATA, &state->epoll_fd);
  state_ = std::move(state);
}

MultiHandle::~MultiHandle() = default;

MultiHandle::State::~State() {
  // The cached connections close here, and libcurl takes their sockets out of the set first.
  if (multi != nullptr) curl_multi_cleanup(multi);
  if (epoll_fd >= 0) ::close(epoll_fd);
}

AsyncTransfer::AsyncTransfer(const asio::any_io_executor& ex, MultiHandle& multi, CURL* easy)
    : multi_(multi), easy_(easy), sockets_(ex), timer_(ex) {
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, on_timer);
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
  if (const CURLMcode rc = curl_multi_add_handle(multi_.get(), easy_); rc != CURLM_OK) {
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, nullptr);
    throw Error(std::string("the HTTP transfer could not start: ") + curl_multi_strerror(rc));
  }
  sockets_.assign(multi_.epoll_fd());
}

AsyncTransfer::~AsyncTransfer() {
  curl_multi_remove_handle(multi_.get(), easy_);
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, nullptr);
  boost::system::error_code ec;
  sockets_.cancel(ec);
  (void)sockets_.release();  // the set stays with the multi handle
}

int AsyncTransfer::on_timer(CURLM* /*multi*/, long timeout_ms, void* self) {
  auto* t = static_cast<AsyncTransfer*>(self);
  if (t == nullptr) return 0;  // between transfers
  if (timeout_ms < 0) {
    t->due_.reset();
  } else {
    t->due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

void AsyncTransfer::act(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_.get(), fd, events, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) result_ = msg->data.result;
  }
}

asio::awaitable<void> AsyncTransfer::step() {
  while (!done()) {
    std::array<epoll_event, 8> ready{};
    const int n = ::epoll_wait(multi_.epoll_fd(), ready.data(), static_cast<int>(ready.size()), 0);
    if (n > 0) {
      for (int i = 0; i < n && !done(); ++i) {
        const std::uint32_t e = ready[i].events;
        const int events = (e & EPOLLIN ? CURL_CSELECT_IN : 0) | (e & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                           (e & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0);
        act(ready[i].data.fd, events);
      }
      co_return;
    }
    if (due_ && *due_ <= std::chrono::steady_clock::now()) {
      due_.reset();
      act(CURL_SOCKET_TIMEOUT, 0);
      co_return;
    }
    if (due_) {
      timer_.expires_at(*due_);
      co_await (sockets_.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable) ||
                timer_.async_wait(asio::use_awaitable));
    } else {
      co_await sockets_.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    }
  }
}

}  // namespace varno::net
