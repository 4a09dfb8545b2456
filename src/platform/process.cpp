#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/error.h"

extern char** environ;

namespace varno::platform {

namespace {

std::string system_text(int err) {
  return std::strerror(err);
}

// `now + limit`, kept clear of overflow for limits like milliseconds::max().
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365 * 10);
  return std::chrono::steady_clock::now() + std::clamp(limit, std::chrono::milliseconds(0), kLongest);
}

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

}  // namespace

UniqueFd::~UniqueFd() {
  reset();
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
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
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, sig);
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
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  // ECHILD: someone else reaped it (SIGCHLD ignored process-wide); the status is lost.
  status_ = r == pid_ ? decode_status(raw) : -1;
  return status_;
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
  UniqueFd pidfd = open_pidfd(pid_);
  while (true) {
    if (auto s = try_wait()) return s;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd.valid()) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000 * 60)));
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
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? decode_status(raw) : -1;
  return *status_;
}

void Child::kill() {
  if (status_ || pid_ < 0) return;
  // Until it is reaped the process keeps its group id reserved, so this reaches only its own group.
  ::kill(-pid_, SIGKILL);
  wait();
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
  UniqueFd pidfd = open_pidfd(child.pid());
  bool ended = false;

  while (true) {
    if (!ended && has_ended(child.pid())) {
      ended = true;
      // The leader is gone but not yet reaped: clear out what it left in its group, so the pipes close.
      ::kill(-child.pid(), SIGKILL);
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
    int timeout = static_cast<int>(std::min<int64_t>(left.count(), 60 * 1000));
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
