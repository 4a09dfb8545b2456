// A started child (process.h): waiting for it, its end noticed without reaping, and killing it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/deadline.h"
#include "platform/process.h"
#include "platform/spawn_support.h"

namespace varno::platform {

namespace {

using spawn_support::open_pidfd;

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// True once `pid` has ended, without reaping it (its process group id stays reserved meanwhile).
bool has_ended(pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return true;  // ECHILD: nothing left to wait for
  return info.si_pid == pid;
}

}  // namespace

std::optional<int> Child::try_wait() {
  if (status_ || pid_ < 0) return status_;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(waited(), &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  // ECHILD: someone else reaped it (SIGCHLD ignored process-wide); the status is lost.
  status_ = r == waited() ? decode_status(raw) : -1;
  reaped();
  return status_;
}

void Child::reaped() {
  guard_life_.reset();
  if (!program_end_.valid()) return;
  // A guard ends only after the program, unless it was killed; then the program's death signal is on
  // its way (or already did its work). It is sent again here, through the pidfd, and waited for.
  pollfd p{program_end_.get(), POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) {
#ifdef SYS_pidfd_send_signal
    ::syscall(SYS_pidfd_send_signal, program_end_.get(), SIGKILL, nullptr, 0);
#endif
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
  program_end_.reset();
}

UniqueFd Child::end_notice() const {
  if (!guard_end_.valid()) return UniqueFd();
  return UniqueFd(::fcntl(guard_end_.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  if (auto s = try_wait()) return s;
  using clock = std::chrono::steady_clock;
  const auto deadline = deadline_after(limit);
  UniqueFd pidfd = open_pidfd(waited());
  while (true) {
    if (auto s = try_wait()) return s;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd.valid()) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, poll_timeout(left));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

int Child::wait() {
  if (status_ || pid_ < 0) return status_.value_or(-1);
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(waited(), &raw, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == waited() ? decode_status(raw) : -1;
  reaped();
  return *status_;
}

void Child::kill() {
  if (status_ || pid_ < 0) return;
  if (guard_pid_ >= 0) {
    guard_life_.reset();  // the guard ends the program and all it started, then itself
  } else {
    // Until it is reaped the process keeps its group id reserved, so this reaches only its own group.
    ::kill(-pid_, SIGKILL);
  }
  wait();
}

bool Child::has_ended() const {
  if (status_ || pid_ < 0) return true;
  return platform::has_ended(waited());
}

void Child::kill_leftovers() {
  if (guard_pid_ < 0 && !status_ && pid_ >= 0) ::kill(-pid_, SIGKILL);
}

}  // namespace varno::platform
