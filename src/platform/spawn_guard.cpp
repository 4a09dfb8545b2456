// A guarded child (process.h): the guard process, forked from this one, that starts the program and ends
// it and everything it started, and the parent's side that forks the guard and takes its report.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/error.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/spawn_support.h"

namespace varno::platform {

namespace {

using spawn_support::fail;
using spawn_support::kDefaultSignals;

// What the guard tells its parent once the program was started (or not).
struct GuardReport {
  pid_t pid = -1;
  int error = 0;
};

// Everything below runs in the guard, a fork of a multi-threaded process that never execs: only
// async-signal-safe calls, no allocation, no locks.
namespace guard {

// The guard's own write loop (not file_io.h's): it calls write alone and reports nothing.
void write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Sends `report` over the report socket, with the program's pidfd beside it when there is one.
void send_report(int socket, const GuardReport& report, int pidfd) {
  GuardReport copy = report;
  iovec iov{&copy, sizeof copy};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (pidfd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pidfd, sizeof pidfd);
  }
  while (::sendmsg(socket, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// Closes every descriptor above 2 but those in `keep` (negative entries are ignored). 0 to 2 stay, so
// that pipes made later never land there.
void close_all_but(int (&keep)[4]) {
  int sorted[4];
  int n = 0;
  for (int fd : keep)
    if (fd > STDERR_FILENO) sorted[n++] = fd;
  for (int i = 1; i < n; ++i)
    for (int j = i; j > 0 && sorted[j - 1] > sorted[j]; --j) std::swap(sorted[j - 1], sorted[j]);
  unsigned from = STDERR_FILENO + 1;
  for (int i = 0; i < n; ++i) {
    if (static_cast<unsigned>(sorted[i]) > from) ::close_range(from, static_cast<unsigned>(sorted[i]) - 1, 0);
    from = static_cast<unsigned>(sorted[i]) + 1;
  }
  ::close_range(from, ~0U, 0);
}

// SIGKILL to each child of the guard listed in /proc; the number of children listed, or -1 when the
// list cannot be read.
int kill_children() {
  const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  long pid = 0;
  bool in_number = false;
  int count = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
        in_number = true;
      } else if (in_number) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ++count;
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ++count;
  }
  ::close(fd);
  return count;
}

// Ends every process left below the guard: what a killed process started is handed to the guard (a
// child subreaper) and goes in the next round, until the guard has no child left.
void end_all() {
  for (int unlisted_rounds = 0;;) {
    const int listed = kill_children();
    int r;
    do {
      r = ::waitpid(-1, nullptr, WNOHANG);
    } while (r > 0 || (r < 0 && errno == EINTR));
    if (r < 0) return;  // ECHILD: nothing left
    // Without the list only what ends by itself is reaped; give up after a while rather than hang.
    if (listed < 0 && ++unlisted_rounds > 2000) return;
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

int status_code(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return 255;
}

struct Plan {
  const char* exec_path;
  char** argv;
  char** envp;
  const char* working_dir;  // nullptr: stays
  int out_write;            // -1: /dev/null
  int err_write;
  int life_read;
  int report_write;
};

[[noreturn]] void fail_exec(int error_write, int err) {
  write_all(error_write, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void exec_program(const Plan& p, pid_t guard, int error_write) {
  const auto fail = [error_write](int err) { fail_exec(error_write, err); };
  // The program dies with its guard, so a guard killed before it could end the program takes it along.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail(errno);
  if (::getppid() != guard) ::_exit(127);  // the guard is gone already
  const int in = ::open("/dev/null", O_RDONLY);
  if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) fail(errno);
  for (auto [fd, target] : {std::pair{p.out_write, STDOUT_FILENO}, std::pair{p.err_write, STDERR_FILENO}}) {
    const int source = fd >= 0 ? fd : ::open("/dev/null", O_WRONLY);
    if (source < 0 || ::dup2(source, target) < 0) fail(errno);
  }
  // Nothing else reaches the program; the error pipe stays open until the exec.
  ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  if (p.working_dir != nullptr && ::chdir(p.working_dir) != 0) fail(errno);
  if (::setpgid(0, 0) != 0) fail(errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : kDefaultSignals) ::sigaction(sig, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(p.exec_path, p.argv, p.envp);
  fail_exec(error_write, errno);
}

[[noreturn]] void run(const Plan& p) {
  int keep[4] = {p.out_write, p.err_write, p.life_read, p.report_write};
  close_all_but(keep);
  ::setpgid(0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // A parent gone while the report is written must not end the guard before it cleans up.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : kDefaultSignals)
    if (sig != SIGPIPE) ::sigaction(sig, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  GuardReport report;
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) {
    report.error = errno;
    send_report(p.report_write, report, -1);
    ::_exit(127);
  }
  const pid_t guard = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) {
    report.error = errno;
    send_report(p.report_write, report, -1);
    ::_exit(127);
  }
  if (program == 0) {
    ::close(errors[0]);
    ::close(p.life_read);
    ::close(p.report_write);
    exec_program(p, guard, errors[1]);
  }
  ::close(errors[1]);
  if (p.out_write >= 0) ::close(p.out_write);
  if (p.err_write >= 0) ::close(p.err_write);
  report.pid = program;
  int err = 0;
  ssize_t n;
  do {
    n = ::read(errors[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(errors[0]);
  if (n == static_cast<ssize_t>(sizeof err)) report.error = err;
  if (report.error != 0) {
    send_report(p.report_write, report, -1);
    ::waitpid(program, nullptr, 0);
    ::_exit(127);
  }
  // The program is not reaped before the pidfd is open, so the pidfd is surely the program's. The
  // report socket stays open until the guard ends: its end of file is the parent's notice of the end.
#ifdef SYS_pidfd_open
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, program, 0));
#else
  const int pidfd = -1;
#endif
  send_report(p.report_write, report, pidfd);
  for (;;) {
    pollfd fds[2] = {{p.life_read, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const int ready = ::poll(fds, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 20);
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0 && fds[0].revents != 0) {
      // The parent closed its end (a kill) or ended: the program and all it started go.
      ::kill(-program, SIGKILL);  // still unreaped, so its group id is still its own
      end_all();
      ::_exit(128 + SIGKILL);
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == program) {
      ::kill(-program, SIGKILL);  // what it left in its group, while the group id is still reserved
      int raw = 0;
      while (::waitpid(program, &raw, 0) < 0 && errno == EINTR) {
      }
      end_all();
      ::_exit(status_code(raw));
    }
  }
}

}  // namespace guard

}  // namespace

Child Child::spawn_guarded(const SpawnOptions& options, const std::string& exec_path, char** argv,
                           char** envp, int out_write, int err_write) {
  const std::string program_text = options.program.string();
  int life[2];
  int report[2];
  if (::pipe2(life, O_CLOEXEC) != 0) fail(options.program, "pipe", errno);
  UniqueFd life_read(life[0]), life_write(life[1]);
  // A socket, so that the report can carry the program's pidfd.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, report) != 0)
    fail(options.program, "socketpair", errno);
  UniqueFd report_read(report[0]), report_write(report[1]);
  const std::string working_dir = options.working_dir ? options.working_dir->string() : std::string();
  const guard::Plan plan{exec_path.c_str(),
                         argv,
                         envp,
                         options.working_dir ? working_dir.c_str() : nullptr,
                         out_write,
                         err_write,
                         life_read.get(),
                         report_write.get()};
  const pid_t guard_pid = ::fork();
  if (guard_pid < 0) fail(options.program, "fork", errno);
  if (guard_pid == 0) guard::run(plan);
  life_read.reset();
  report_write.reset();

  GuardReport got;
  iovec iov{&got, sizeof got};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(report_read.get(), &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  UniqueFd program_end;
  for (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      program_end.reset(fd);
    }
  }
  if (n != static_cast<ssize_t>(sizeof got) || got.error != 0) {
    while (::waitpid(guard_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw Error("failed to start " + program_text + ": " + system_text(got.error != 0 ? got.error : EPIPE));
  }
  Child child;
  child.pid_ = got.pid;
  child.guard_pid_ = guard_pid;
  child.guard_life_ = std::move(life_write);
  child.guard_end_ = std::move(report_read);
  child.program_end_ = std::move(program_end);
  return child;
}

}  // namespace varno::platform
