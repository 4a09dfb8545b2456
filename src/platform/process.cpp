#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "platform/deadline.h"
#include "platform/os_error.h"

extern char** environ;

namespace varno::platform {

namespace {

[[noreturn]] void fail(const std::filesystem::path& program, std::string_view what, int err) {
  throw Error("failed to start " + program.string() + ": " + std::string(what) + ": " + system_text(err));
}

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// A pipe whose both ends are close-on-exec, so a spawn on another thread never inherits it.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe make_pipe(const std::filesystem::path& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail(program, "pipe", errno);
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // With one of the standard descriptors closed in the parent a pipe end could land on 0 to 2, where
  // the child's own redirections would overwrite it.
  for (UniqueFd* end : {&pipe.read, &pipe.write}) {
    if (end->get() <= STDERR_FILENO) {
      const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      if (moved < 0) fail(program, "pipe", errno);
      end->reset(moved);
    }
  }
  return pipe;
}

// The inherited environment with `extra` laid over it: an extra "NAME=value" replaces NAME.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : extra) {
      if (name_of(x) == name_of(entry)) {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& x : extra) env.push_back(x);
  return env;
}

std::vector<char*> pointers_of(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class Attributes {
 public:
  Attributes() { ::posix_spawnattr_init(&attr_); }
  ~Attributes() { ::posix_spawnattr_destroy(&attr_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

void check(const std::filesystem::path& program, std::string_view what, int rc) {
  if (rc != 0) fail(program, what, rc);
}

// The signals a child starts with default handling of (a server may have ignored or caught them).
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2};


// What the guard tells its parent once the program was started (or not).
struct GuardReport {
  pid_t pid = -1;
  int error = 0;
};

// Everything below runs in the guard, a fork of a multi-threaded process that never execs: only
// async-signal-safe calls, no allocation, no locks.
namespace guard {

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

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  while (true) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

Child Child::spawn_guarded(const SpawnOptions& options, const std::string& exec_path, char** argv, char** envp,
                           int out_write, int err_write) {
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
  const guard::Plan plan{exec_path.c_str(), argv,           envp,           options.working_dir ? working_dir.c_str() : nullptr,
                         out_write,         err_write,      life_read.get(), report_write.get()};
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

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      guard_pid_(std::exchange(other.guard_pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      guard_life_(std::move(other.guard_life_)),
      guard_end_(std::move(other.guard_end_)),
      program_end_(std::move(other.program_end_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    guard_pid_ = std::exchange(other.guard_pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    guard_life_ = std::move(other.guard_life_);
    guard_end_ = std::move(other.guard_end_);
    program_end_ = std::move(other.program_end_);
  }
  return *this;
}

Child Child::spawn(const SpawnOptions& options) {
  const auto& program = options.program;
  const std::string program_text = program.string();
  if (program_text.empty()) throw Error("failed to start: no program given");
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (has_nul(program_text)) throw Error("failed to start " + program_text + ": the name holds a NUL byte");
  for (const auto& a : options.args) {
    if (has_nul(a)) throw Error("failed to start " + program_text + ": an argument holds a NUL byte");
  }
  for (const auto& e : options.extra_env) {
    if (has_nul(e) || e.find('=') == std::string::npos || e.front() == '=') {
      throw Error("failed to start " + program_text + ": malformed environment entry");
    }
  }

  // A bare name is looked up on PATH; a relative path means the parent's working folder, also when
  // the child starts in another one.
  const bool bare_name = program_text.find('/') == std::string::npos;
  std::string exec_path = program_text;
  if (!bare_name) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(program, ec);
    if (!ec) exec_path = absolute.string();
  }

  std::vector<std::string> argv_strings;
  argv_strings.reserve(options.args.size() + 1);
  argv_strings.push_back(program_text);
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  auto argv = pointers_of(argv_strings);
  auto env_strings = merged_environment(options.extra_env);
  auto envp = pointers_of(env_strings);

  std::optional<Pipe> out_pipe;
  std::optional<Pipe> err_pipe;
  if (options.pipe_stdout) out_pipe = make_pipe(program);
  if (options.pipe_stderr) err_pipe = make_pipe(program);

  if (options.guarded) {
    if (bare_name) {
      exec_path = find_on_path(program_text);
      if (exec_path.empty()) throw Error("failed to start " + program_text + ": " + system_text(ENOENT));
    }
    Child child = spawn_guarded(options, exec_path, argv.data(), envp.data(),
                                out_pipe ? out_pipe->write.get() : -1, err_pipe ? err_pipe->write.get() : -1);
    if (out_pipe) child.stdout_ = std::move(out_pipe->read);
    if (err_pipe) child.stderr_ = std::move(err_pipe->read);
    return child;
  }

  FileActions actions;
  check(program, "file actions",
        ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  if (out_pipe) {
    check(program, "file actions",
          ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe->write.get(), STDOUT_FILENO));
  } else {
    check(program, "file actions",
          ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
  }
  if (err_pipe) {
    check(program, "file actions",
          ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe->write.get(), STDERR_FILENO));
  } else {
    check(program, "file actions",
          ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0));
  }
  // Nothing else reaches the child, not even a descriptor some library opened without close-on-exec.
  check(program, "file actions",
        ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1));
  if (options.working_dir) {
    check(program, "file actions",
          ::posix_spawn_file_actions_addchdir_np(actions.get(), options.working_dir->c_str()));
  }

  Attributes attr;
  // Its own process group, an empty signal mask and default handling of the signals a server may
  // have ignored or caught (an ignored SIGPIPE would otherwise carry over through exec).
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
  check(program, "attributes",
        ::posix_spawnattr_setflags(attr.get(),
                                   POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  check(program, "attributes", ::posix_spawnattr_setpgroup(attr.get(), 0));
  check(program, "attributes", ::posix_spawnattr_setsigmask(attr.get(), &empty_mask));
  check(program, "attributes", ::posix_spawnattr_setsigdefault(attr.get(), &defaults));

  pid_t pid = -1;
  const int rc =
      bare_name ? ::posix_spawnp(&pid, exec_path.c_str(), actions.get(), attr.get(), argv.data(), envp.data())
                : ::posix_spawn(&pid, exec_path.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) throw Error("failed to start " + program_text + ": " + system_text(rc));

  Child child;
  child.pid_ = pid;
  if (out_pipe) child.stdout_ = std::move(out_pipe->read);
  if (err_pipe) child.stderr_ = std::move(err_pipe->read);
  return child;
}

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

namespace {

UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return UniqueFd();
#endif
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

namespace {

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
