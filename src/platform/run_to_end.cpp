// `run_to_end` (process.h): a program run to its end under a time limit, its output captured.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/deadline.h"
#include "platform/process.h"
#include "platform/spawn_support.h"

namespace varno::platform {

namespace {

using spawn_support::open_pidfd;

// One output stream of `run_to_end`: keeps the first `max` bytes and drops the rest.
struct Capture {
  UniqueFd fd;
  std::string* text;
  size_t max;

  // Reads what is there; false at end of file or on an error.
  bool read_some() {
    char buf[65536];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    const size_t room = max - std::min(max, text->size());
    text->append(buf, std::min(room, static_cast<size_t>(n)));
    return true;
  }
};

}  // namespace

RunResult run_to_end(const SpawnOptions& options, std::chrono::milliseconds limit, size_t max_output) {
  using clock = std::chrono::steady_clock;
  const auto deadline = deadline_after(limit);
  RunResult result;
  Child child = Child::spawn(options);
  Capture captures[2] = {{child.take_stdout(), &result.out, max_output},
                         {child.take_stderr(), &result.err, max_output}};
  for (auto& c : captures) {
    if (c.fd.valid()) ::fcntl(c.fd.get(), F_SETFL, ::fcntl(c.fd.get(), F_GETFL) | O_NONBLOCK);
  }
  UniqueFd pidfd = open_pidfd(child.waited());
  bool ended = false;

  while (true) {
    if (!ended && child.has_ended()) {
      ended = true;
      // The leader is gone but not yet reaped: clear out what it left in its group, so the pipes close.
      child.kill_leftovers();
    }
    const bool open = captures[0].fd.valid() || captures[1].fd.valid();
    if (ended && !open) break;

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) {
      if (!ended) {
        child.kill();
        result.timed_out = true;
        result.exit_status = child.wait();
        return result;
      }
      break;  // it ended in time; a descendant outside its group still holds a pipe
    }

    pollfd fds[3];
    int n = 0;
    int index_of[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (captures[i].fd.valid()) {
        index_of[i] = n;
        fds[n++] = pollfd{captures[i].fd.get(), POLLIN, 0};
      }
    }
    int pid_index = -1;
    if (!ended && pidfd.valid()) {
      pid_index = n;
      fds[n++] = pollfd{pidfd.get(), POLLIN, 0};
    }
    // Without a pidfd the end of the process is checked every few milliseconds.
    int timeout = poll_timeout(left);
    if (!ended && pid_index < 0) timeout = std::min(timeout, 10);
    const int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (index_of[i] < 0 || fds[index_of[i]].revents == 0) continue;
      if (!captures[i].read_some()) captures[i].fd.reset();
    }
  }
  result.exit_status = child.wait();
  return result;
}

}  // namespace varno::platform
