// Starting a child (process.h): the checks of the options, the pipes and the environment, the program
// found on PATH, and posix_spawn for a child without a guard (a guarded one starts in spawn_guard.cpp).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/spawn_support.h"

extern char** environ;

namespace varno::platform {

namespace spawn_support {

[[noreturn]] void fail(const std::filesystem::path& program, std::string_view what, int err) {
  throw Error("failed to start " + program.string() + ": " + std::string(what) + ": " + system_text(err));
}

UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return UniqueFd();
#endif
}

}  // namespace spawn_support

namespace {

using spawn_support::fail;
using spawn_support::kDefaultSignals;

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

// The inherited environment without the names in `dropped`, with `extra` laid over it: an extra
// "NAME=value" replaces NAME.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra,
                                            const std::vector<std::string>& dropped) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto named = [&](const std::vector<std::string>& list, std::string_view name, bool entries) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& x) {
      return (entries ? name_of(x) : std::string_view(x)) == name;
    });
  };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string_view name = name_of(entry);
    if (!named(extra, name, true) && !named(dropped, name, false)) env.emplace_back(entry);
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

// Refuses what no exec can take: no program, a NUL byte in the program or an argument, an environment
// entry that is not "NAME=value".
void check_options(const SpawnOptions& options, const std::string& program_text) {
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
}

bool is_bare_name(const std::string& program_text) {
  return program_text.find('/') == std::string::npos;
}

// What is executed: a bare name as it is (posix_spawnp looks it up on PATH), any other path made
// absolute, since a relative path means the parent's working folder, also when the child starts in
// another one.
std::string exec_path_of(const std::filesystem::path& program) {
  std::string exec_path = program.string();
  if (!is_bare_name(exec_path)) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(program, ec);
    if (!ec) exec_path = absolute.string();
  }
  return exec_path;
}

// The argument vector's strings: the program as given, then its arguments.
std::vector<std::string> argument_strings(const SpawnOptions& options, const std::string& program_text) {
  std::vector<std::string> strings;
  strings.reserve(options.args.size() + 1);
  strings.push_back(program_text);
  strings.insert(strings.end(), options.args.begin(), options.args.end());
  return strings;
}

// The pipes of the outputs the options pipe (none for an output that goes to /dev/null).
struct OutputPipes {
  std::optional<Pipe> out;
  std::optional<Pipe> err;

  int out_write() const { return out ? out->write.get() : -1; }
  int err_write() const { return err ? err->write.get() : -1; }
};

OutputPipes make_output_pipes(const SpawnOptions& options) {
  OutputPipes pipes;
  if (options.pipe_stdout) pipes.out = make_pipe(options.program);
  if (options.pipe_stderr) pipes.err = make_pipe(options.program);
  return pipes;
}

// Points the child's `target` descriptor at the write end `pipe_write`, or at /dev/null when it is -1.
void add_output(FileActions& actions, const std::filesystem::path& program, int target, int pipe_write) {
  check(program, "file actions",
        pipe_write >= 0
            ? ::posix_spawn_file_actions_adddup2(actions.get(), pipe_write, target)
            : ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0));
}

// The child's descriptors, in the order the child applies them: stdin from /dev/null, stdout and stderr
// to their pipes or /dev/null, every other descriptor closed, then the working folder.
void add_file_actions(FileActions& actions, const SpawnOptions& options, const OutputPipes& pipes) {
  const auto& program = options.program;
  check(program, "file actions",
        ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  add_output(actions, program, STDOUT_FILENO, pipes.out_write());
  add_output(actions, program, STDERR_FILENO, pipes.err_write());
  // Nothing else reaches the child, not even a descriptor some library opened without close-on-exec.
  check(program, "file actions",
        ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1));
  if (options.working_dir) {
    check(program, "file actions",
          ::posix_spawn_file_actions_addchdir_np(actions.get(), options.working_dir->c_str()));
  }
}

// Its own process group, an empty signal mask and default handling of the signals a server may have
// ignored or caught (an ignored SIGPIPE would otherwise carry over through exec).
void set_attributes(Attributes& attr, const std::filesystem::path& program) {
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
}

// Starts the program without a guard; its pid.
pid_t start_unguarded(const SpawnOptions& options, const std::string& exec_path, char** argv, char** envp,
                      const OutputPipes& pipes) {
  FileActions actions;
  add_file_actions(actions, options, pipes);
  Attributes attr;
  set_attributes(attr, options.program);
  pid_t pid = -1;
  const int rc = is_bare_name(options.program.string())
                     ? ::posix_spawnp(&pid, exec_path.c_str(), actions.get(), attr.get(), argv, envp)
                     : ::posix_spawn(&pid, exec_path.c_str(), actions.get(), attr.get(), argv, envp);
  if (rc != 0) throw Error("failed to start " + options.program.string() + ": " + system_text(rc));
  return pid;
}

// What a guard executes: the path itself, or for a bare name the program it names on PATH (the guard
// execs by path alone).
std::string guarded_exec_path(const std::string& program_text, std::string exec_path) {
  if (!is_bare_name(program_text)) return exec_path;
  exec_path = find_on_path(program_text);
  if (exec_path.empty()) throw Error("failed to start " + program_text + ": " + system_text(ENOENT));
  return exec_path;
}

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
  const std::string program_text = options.program.string();
  check_options(options, program_text);
  const std::string exec_path = exec_path_of(options.program);
  auto argv_strings = argument_strings(options, program_text);
  auto argv = pointers_of(argv_strings);
  auto env_strings = merged_environment(options.extra_env, options.dropped_env);
  auto envp = pointers_of(env_strings);
  OutputPipes pipes = make_output_pipes(options);

  Child child;
  if (options.guarded) {
    child = spawn_guarded(options, guarded_exec_path(program_text, exec_path), argv.data(), envp.data(),
                          pipes.out_write(), pipes.err_write());
  } else {
    child.pid_ = start_unguarded(options, exec_path, argv.data(), envp.data(), pipes);
  }
  if (pipes.out) child.stdout_ = std::move(pipes.out->read);
  if (pipes.err) child.stderr_ = std::move(pipes.err->read);
  return child;
}

}  // namespace varno::platform
