#include "shell/headless.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/error.h"

namespace varno::shell {
namespace {

// The write end of the pipe that turns an ending signal into a readable byte.
int g_signal_pipe = -1;

void on_ending_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe, &byte, 1);
  errno = saved;
}

}  // namespace

void run_headless(std::optional<SingleInstanceGuard> guard, void (*setup)()) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw Error(std::string("cannot create the signal pipe: ") + std::strerror(errno));
  }
  const platform::UniqueFd wake(pipe_fds[0]);
  const platform::UniqueFd wake_write(pipe_fds[1]);
  g_signal_pipe = wake_write.get();
  struct sigaction action {};
  action.sa_handler = on_ending_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);

  if (setup != nullptr) setup();

  std::vector<std::unique_ptr<CopyConnection>> copies;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wake.get(), POLLIN, 0});
    if (guard) fds.push_back({guard->listen_fd(), POLLIN, 0});
    for (const auto& c : copies) fds.push_back({c->fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("cannot wait for events: ") + std::strerror(errno));
    }
    if (fds[0].revents != 0) break;
    std::size_t next = 1;
    if (guard && fds[next++].revents != 0) {
      while (auto fd = guard->accept_copy()) {
        if (copies.size() >= 16) break;  // a flood of connections is not served all at once
        copies.push_back(std::make_unique<CopyConnection>(std::move(*fd)));
      }
    }
    // The copies polled this round come first in `copies`, in the order of `fds`.
    const std::size_t polled = fds.size() - next;
    std::vector<CopyConnection*> done;
    for (std::size_t i = 0; i < polled; ++i) {
      if (fds[next + i].revents != 0 && copies[i]->read_available()) done.push_back(copies[i].get());
    }
    for (CopyConnection* c : done) {
      c->release();
      std::erase_if(copies, [c](const std::unique_ptr<CopyConnection>& p) { return p.get() == c; });
    }
  }
  // The handlers stay: the caller ends the process, and a later signal then only writes to a full or
  // closed pipe.
  g_signal_pipe = -1;
}

}  // namespace varno::shell
