// Black-box test support: the real `varno` program, started on a temporary $HOME as a child process
// and stopped at the end of the test. Tests that use it share port 9518, so they carry the CTest
// resource lock "port9518".
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/line_reader.h"
#include "platform/process.h"
#include "support/temp_home.h"

namespace varno::testing {

class VarnoProcess {
 public:
  // Starts the program with HOME set to `home` (the fixture's own temporary folder when empty) and the
  // extra "NAME=value" entries, and waits until the API answers. Throws when it does not come up.
  // With `wait_for_api` false it only starts the program (for a port that something else holds).
  // `program` is the program to start: by default the copy that has no inference server beside it (so
  // VARNO_LLAMA_SERVER decides which one starts); bundled_program() is the one with the bundled server.
  explicit VarnoProcess(std::vector<std::string> extra_env = {}, std::filesystem::path home = {},
                        bool wait_for_api = true, std::filesystem::path program = {});
  ~VarnoProcess();  // SIGTERM, then SIGKILL after a grace period
  VarnoProcess(const VarnoProcess&) = delete;
  VarnoProcess& operator=(const VarnoProcess&) = delete;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data_dir() const { return home_ / ".varno"; }
  pid_t pid() const { return child_->pid(); }
  bool running();
  // Everything the program wrote to standard error so far.
  std::string stderr_text();
  // Kills the program at once (SIGKILL), as a crash would.
  void kill_hard();
  // Ends the program normally (SIGTERM, as Ctrl-C or a closed session would) and returns its exit
  // status; nothing when it has not ended within 10 s.
  std::optional<int> terminate();

  static std::string base_url() { return "http://127.0.0.1:9518"; }
  // The built program itself, with the bundled inference server in binaries/llama/ beside it.
  static std::filesystem::path bundled_program();
  // That server, when the build made it (an empty path otherwise).
  static std::filesystem::path bundled_server();
  // True once something accepts connections on 127.0.0.1:9518.
  static bool port_open();
  // Waits until the port is free again (after a stop), up to `limit`.
  static bool wait_port_closed(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  std::unique_ptr<TempDir> own_home_;
  std::filesystem::path home_;
  std::optional<platform::Child> child_;
  std::mutex mu_;
  std::string stderr_;  // protected by mu_
  std::unique_ptr<platform::LineReader> stderr_reader_;
};

// The program leaves its inference server running when it ends: POST /api/runtime/stop, with a failure
// (no program answering) ignored, so that the program's own end is quick.
void stop_runtime();
// Calls stop_runtime() when it goes out of scope, also when a test ends early.
struct StopRuntimeAtEnd {
  ~StopRuntimeAtEnd() { stop_runtime(); }
};

}  // namespace varno::testing
