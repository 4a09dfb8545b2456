/*
 * Runs the program under test as a child process and judges its readiness by whether port 9518
 * accepts a connection. The constructor settles the home folder, checks that the port is free,
 * fills in the environment, spawns the child and then waits for the port. Meanwhile a line reader
 * collects standard error into stderr_, guarded by mu_, which supplies the text for start-up
 * failures. kill_hard() and terminate() also wait for the port to close, so that another instance
 * can start after them.
 */
#include "support/varno_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/eventually.h"
#include "support/test_client.h"

#if !defined(VARNO_BINARY) || !defined(VARNO_BUNDLED_BINARY)
#error "VARNO_BINARY and VARNO_BUNDLED_BINARY must name the programs under test"
#endif

namespace varno::testing {

using namespace std::chrono_literals;

bool VarnoProcess::port_open() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9518);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool VarnoProcess::wait_port_closed(std::chrono::milliseconds limit) {
  return eventually([] { return !port_open(); }, limit, 20ms);
}

std::filesystem::path VarnoProcess::bundled_program() {
  return VARNO_BUNDLED_BINARY;
}

std::filesystem::path VarnoProcess::bundled_server() {
  auto server = bundled_program().parent_path() / "binaries" / "llama" / "llama-server";
  // The error_code form reports a missing file as false instead of throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(server, ec) ? server : std::filesystem::path();
}

VarnoProcess::VarnoProcess(std::vector<std::string> extra_env, std::filesystem::path home, bool wait_for_api,
                           std::filesystem::path program) {
  if (home.empty()) {
    own_home_ = std::make_unique<TempDir>();
    home = own_home_->path();
  }
  home_ = home;
  // If an earlier process still held the port, port_open() below would succeed at once and the
  // wait would mistake that process for the new child.
  if (wait_for_api && !wait_port_closed())
    throw std::runtime_error("port 9518 is still taken by another process");

  platform::SpawnOptions options;
  options.program = program.empty() ? std::filesystem::path(VARNO_BINARY) : program;
  options.pipe_stdout = false;
  options.pipe_stderr = true;
  options.extra_env = std::move(extra_env);
  options.extra_env.push_back("HOME=" + home_.string());
  // The defaults for logging and the hub are added only when the caller gave no entry of that
  // name, so a variable is not listed twice.
  bool has_log = false;
  for (const auto& e : options.extra_env) has_log |= e.rfind("VARNO_LOG=", 0) == 0;
  if (!has_log) options.extra_env.push_back("VARNO_LOG=info");
  // Never the real model hub: without an address of the test's own, the catalog refresh at start
  // fails at once on an unusable address, before any request or network-log row.
  bool has_hub = false;
  for (const auto& e : options.extra_env) has_hub |= e.rfind("VARNO_HUB_BASE_URL=", 0) == 0;
  if (!has_hub) options.extra_env.push_back("VARNO_HUB_BASE_URL=none");
  child_.emplace(platform::Child::spawn(options));
  stderr_reader_ = std::make_unique<platform::LineReader>(child_->take_stderr(), [this](std::string line) {
    std::lock_guard lock(mu_);
    stderr_ += line;
    stderr_ += '\n';
  });

  if (!wait_for_api) return;
  bool listening = false;
  // Stops early if the child dies, rather than using up the 10 s. `listening` records which of the
  // two conditions ended the wait.
  eventually([&] { return (listening = port_open()) || !running(); }, 10s);
  if (listening) return;
  if (!running()) throw std::runtime_error("varno ended at start: " + stderr_text());
  throw std::runtime_error("varno did not listen: " + stderr_text());
}

VarnoProcess::~VarnoProcess() {
  if (child_ && running()) {
    ::kill(child_->pid(), SIGTERM);
    // A child that ignores SIGTERM for 5 s is killed, so a hanging program cannot block the test
    // run for good.
    if (!child_->wait_for(5s)) child_->kill();
  }
  // The reader's callback uses mu_ and stderr_, so it is stopped while both still exist.
  if (stderr_reader_) stderr_reader_->stop();
}

bool VarnoProcess::running() {
  return child_ && !child_->try_wait().has_value();
}

std::string VarnoProcess::stderr_text() {
  std::lock_guard lock(mu_);
  return stderr_;
}

void VarnoProcess::kill_hard() {
  child_->kill();
  wait_port_closed();
}

std::optional<int> VarnoProcess::terminate() {
  ::kill(child_->pid(), SIGTERM);
  auto status = child_->wait_for(10s);
  // Runs even when the child has not ended in time, so this call can take up to 5 s beyond the 10
  // s above.
  wait_port_closed();
  return status;
}

void stop_runtime() {
  try {
    curl_request("POST", VarnoProcess::base_url() + "/api/runtime/stop");
  } catch (...) {
  }
}

}  // namespace varno::testing
