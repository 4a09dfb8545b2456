#include "send_watch.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

namespace {

std::atomic<int> closed_sends{0};
std::atomic<std::size_t> cap_bytes{0};

using SendMsg = ssize_t (*)(int, const msghdr*, int);
SendMsg real_sendmsg() {
  static const auto real = reinterpret_cast<SendMsg>(::dlsym(RTLD_NEXT, "sendmsg"));
  return real;
}

}  // namespace

// Defined in the program, so it comes before the C library's for every caller in it.
extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  const int saved = errno;
  if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) closed_sends.fetch_add(1);
  errno = saved;
  const std::size_t cap = cap_bytes.load();
  if (cap == 0 || msg == nullptr) return real_sendmsg()(fd, msg, flags);
  // The same message cut to its first `cap` bytes.
  std::vector<iovec> cut;
  std::size_t left = cap;
  for (std::size_t i = 0; i < static_cast<std::size_t>(msg->msg_iovlen) && left > 0; ++i) {
    const std::size_t n = std::min(left, msg->msg_iov[i].iov_len);
    if (n == 0) continue;
    cut.push_back(iovec{msg->msg_iov[i].iov_base, n});
    left -= n;
  }
  msghdr shorter = *msg;
  shorter.msg_iov = cut.data();
  shorter.msg_iovlen = cut.size();
  return real_sendmsg()(fd, &shorter, flags);
}

namespace varno::testing {

int SendWatch::closed_sends() {
  return ::closed_sends.load();
}

void SendWatch::cap(std::size_t bytes) {
  cap_bytes.store(bytes);
}

}  // namespace varno::testing
