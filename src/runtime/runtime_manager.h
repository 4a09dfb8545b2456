// The single owner of the local inference server: its child process, the `RuntimeStatus` the interface
// polls and the `ServerLog` of its last output lines. One is created at server start and shared through
// `AppState`; every method is safe to call from any thread.
//
// Locks: the child lock comes before the status lock. A start or stop holds the child lock for its whole
// run (waiting for the previous process included) and takes the status lock last; collecting an ended
// server holds it while its readers finish (a second at most); everything else takes the status lock
// alone, briefly. The log has its own lock, never held together with the status lock.
// The child lock is blocking: callers on the asynchronous runtime run starts and stops on the blocking
// pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "platform/line_reader.h"
#include "platform/process.h"
#include "runtime/health_timings.h"
#include "runtime/runtime_status.h"
#include "runtime/server_command.h"
#include "runtime/server_log.h"

namespace varno {

class RuntimeManager {
 public:
  // Empty log, empty child slot, the initial status. `timings` are those of every health watch it gets.
  explicit RuntimeManager(HealthTimings timings = {});
  // Releases a recorded server; its guard then ends it (the server never outlives its manager or the
  // program, which may end without releasing anything).
  ~RuntimeManager();
  RuntimeManager(const RuntimeManager&) = delete;
  RuntimeManager& operator=(const RuntimeManager&) = delete;

  // Stops any recorded server, starts a new one with `settings` and a key of its own (made anew for this
  // start, handed over in its environment) and records it with kind starting and "waiting for /health".
  // Throws varno::Error "failed to start llama-server: ..." when the process cannot be created; a server
  // stopped on the way then leaves the stopped status, never a dead pid.
  void start_llama_server(const LaunchSettings& settings);
  // Stops the recorded server (if any) and resets the status to `stopped_runtime_status()`.
  void stop_llama_server();

  RuntimeStatus runtime_status_snapshot() const;
  // The last 8 log lines joined with "\n"; empty for an empty log.
  std::string runtime_log_tail() const;
  // Kind error with `message`, only while the status records `port`.
  void mark_runtime_failed(std::uint16_t port, std::string message);
  // Kind running with "ready", only while the status records `port`.
  void mark_runtime_ready(std::uint16_t port);

  // The end notice of the recorded server when it is the run on `port` (`platform::Child::end_notice`:
  // end of file once the server has ended), else an invalid descriptor.
  UniqueFd server_end_notice(std::uint16_t port);
  // After the end notice of the run on `port`: true when that run is still the recorded one and its
  // process has ended. The process is then reaped, and the lines it wrote last are in the log (the reap
  // and its output readers share one second). False, and nothing done, otherwise.
  bool collect_ended_server(std::uint16_t port);

  const HealthTimings& health_timings() const { return timings_; }
  const std::shared_ptr<ServerLog>& log() const { return log_; }

 private:
  // One started server: the process and the two threads copying its output into the log.
  struct ServerProcess {
    std::uint16_t port = 0;
    platform::Child child;
    std::unique_ptr<platform::LineReader> out_reader;
    std::unique_ptr<platform::LineReader> err_reader;
  };
  using ChildLock = MutexLock;

  // Kills the process group, waits for it, and lets the readers drain the pipes on their own thread.
  static void stop_process(ServerProcess process, const ChildLock& held);
  void set_status(RuntimeStatus status, const ChildLock& held) VARNO_REQUIRES(child_mu_)
      VARNO_EXCLUDES(status_mu_);

  const HealthTimings timings_;
  const std::shared_ptr<ServerLog> log_;

  Mutex child_mu_;
  // State below is protected by child_mu_.
  std::optional<ServerProcess> child_ VARNO_GUARDED_BY(child_mu_);

  mutable Mutex status_mu_;
  // State below is protected by status_mu_.
  RuntimeStatus status_ VARNO_GUARDED_BY(status_mu_);
};

}  // namespace varno
