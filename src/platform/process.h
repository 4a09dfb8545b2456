// Child processes through posix_spawn: an argument vector (never a shell line), its own process group,
// optional pipes for standard output and error, and no other inherited descriptor.
// A `Child` owns its process: destroying it does not kill the process, `kill` does (under a guard,
// destroying it lets the guard end the process). One `Child` is used
// from one thread at a time; `spawn` and `run_to_end` may run on many threads at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace varno::platform {

// `name` looked up on PATH as posix_spawnp would (PATH unset: /bin:/usr/bin): the first executable regular
// file of that name, or empty when there is none.
std::string find_on_path(const std::string& name);

// The owned descriptor, under its old name here.
using varno::UniqueFd;

struct SpawnOptions {
  // A path, or a bare name looked up on PATH.
  std::filesystem::path program;
  // argv[1..]; argv[0] is the program as given.
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  bool pipe_stdout = true;  // otherwise /dev/null
  bool pipe_stderr = true;  // otherwise /dev/null
  // Extra environment entries "NAME=value" on top of the inherited environment.
  std::vector<std::string> extra_env;
  // Names of inherited variables the program does not get (an extra entry of the same name still does).
  std::vector<std::string> dropped_env = {};
  // The program runs under a guard: a small process between this one and the program (a forked copy of
  // this one that never execs, made a child subreaper). The guard ends the program and every process it
  // started, also one that left the process group or the session, when the program ends, when `kill`
  // is called, and when this process ends in any way, SIGKILL and crashes included (it notices the end
  // of a pipe only this process holds, whichever thread started it). Its exit status is the program's.
  // The program in turn dies with the guard (its parent-death signal), so a guard that is killed takes
  // the program along; what the program started itself is then out of reach.
  bool guarded = false;
};

class Child {
 public:
  // Throws varno::Error with the system's text when the program cannot be started.
  static Child spawn(const SpawnOptions& options);

  // A moved-from `Child` owns no process.
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() = default;

  // The program's own process id (under a guard too).
  pid_t pid() const { return pid_; }
  // The read ends of the pipes; the caller takes them (for reader threads). Invalid when not piped.
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // The exit status once the process has ended (reaping it), or nothing while it runs.
  // A process killed by a signal reports 128 + the signal number. Under a guard the program itself
  // has ended too once a status is reported (a killed guard's program is waited for).
  std::optional<int> try_wait();
  // Waits up to `limit`; the exit status, or nothing when it still runs.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  int wait();
  // SIGKILL to the whole process group, then reaps the process. Nothing once the process was reaped
  // (its group id may belong to someone else by then). Under a guard: the guard ends the program and
  // everything it started, then it is reaped.
  void kill();
  // The process `wait` waits for: the program, or its guard.
  pid_t waited() const { return guard_pid_ >= 0 ? guard_pid_ : pid_; }
  // True once the process (under a guard: the guard) has ended, without reaping it.
  bool has_ended() const;
  // Under a guard: a new descriptor that reads end of file (and never data) once the guard has ended,
  // that is once the program and everything it started have ended or the guard was killed (the guard
  // can be reaped a moment later: `wait_for` with a short limit). It stays so until it is closed; it
  // can be polled or read without reaping anything. Invalid for a child without a guard.
  UniqueFd end_notice() const;
  // After the program ended: SIGKILL to what it left in its process group. Under a guard nothing is
  // left by then.
  void kill_leftovers();

 private:
  Child() = default;
  static Child spawn_guarded(const SpawnOptions& options, const std::string& exec_path, char** argv,
                             char** envp, int out_write, int err_write);
  // After the process was reaped: releases the guard's life pipe and, under a guard, waits until the
  // program itself has gone.
  void reaped();
  pid_t pid_ = -1;
  pid_t guard_pid_ = -1;
  std::optional<int> status_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  UniqueFd guard_life_;   // the write end whose closing tells the guard to end everything
  UniqueFd guard_end_;    // the guard's report socket, at end of file once the guard has ended
  UniqueFd program_end_;  // a pidfd of the program under the guard, until the program was seen gone
};

// Runs a program to its end, collecting at most `max_output` bytes of each stream (the rest is read and
// dropped, so the program never blocks on a full pipe). At `limit` the process group is killed and
// `timed_out` is set; what was collected until then is kept. When the program ends, whatever it left
// running in its process group is killed too, so a stray descendant holding the pipes cannot stall the
// call. Streams the options do not pipe stay empty. Throws varno::Error when the program cannot start.
struct RunResult {
  int exit_status = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
};
RunResult run_to_end(const SpawnOptions& options, std::chrono::milliseconds limit,
                     size_t max_output = 1 << 20);

}  // namespace varno::platform
