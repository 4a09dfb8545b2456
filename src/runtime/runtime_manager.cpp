#include "runtime/runtime_manager.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/error.h"
#include "base/secret.h"

namespace varno {
namespace {

constexpr std::size_t kTailLines = 8;
// 256 bits: a key no one guesses, made anew for every server.
constexpr std::size_t kServerKeyBytes = 32;
// How long an ended server's guard gets to be reapable, and its output readers for its last lines.
constexpr std::chrono::milliseconds kLastLinesLimit{1000};

// The system's own description from a spawn error, without the "failed to start <program>: " that the
// process layer puts in front.
std::string spawn_failure_text(const std::exception& e, const std::filesystem::path& program) {
  const std::string text = e.what();
  const std::string prefix = "failed to start " + program.string() + ": ";
  if (text.rfind(prefix, 0) == 0) return text.substr(prefix.size());
  return text;
}

}  // namespace

RuntimeManager::RuntimeManager(HealthTimings timings)
    : timings_(timings), log_(std::make_shared<ServerLog>()), status_(initial_runtime_status()) {}

RuntimeManager::~RuntimeManager() = default;

void RuntimeManager::stop_process(ServerProcess process, const ChildLock&) {
  process.child.kill();
  // The readers end once the pipes are drained; nobody waits for that here, so a descendant that kept
  // a pipe open cannot hold the child lock.
  try {
    std::thread([out = std::move(process.out_reader), err = std::move(process.err_reader)]() {
      if (out) out->join();
      if (err) err->join();
    }).detach();
  } catch (const std::exception&) {
    // No thread for the drain: the readers stop where they are when the lambda goes.
  }
}

void RuntimeManager::set_status(RuntimeStatus status, const ChildLock&) {
  MutexLock lock(status_mu_);
  status_ = std::move(status);
}

void RuntimeManager::start_llama_server(const LaunchSettings& settings) {
  ChildLock lock(child_mu_);
  bool stopped_previous = false;
  if (child_) {
    ServerProcess previous = std::move(*child_);
    child_.reset();
    stop_process(std::move(previous), lock);
    stopped_previous = true;
  }
  auto fail = [&](const std::string& detail) VARNO_REQUIRES(child_mu_) {
    if (stopped_previous) set_status(stopped_runtime_status(), lock);
    return Error("failed to start llama-server: " + detail);
  };

  const std::filesystem::path program = locate_llama_server(current_server_location());
  const bool supports_tools = model_supports_tools(settings.model_path);
  std::string api_key;
  try {
    api_key = new_secret_hex(kServerKeyBytes);
  } catch (const std::exception& e) {
    throw fail(e.what());
  }
  platform::SpawnOptions options;
  options.program = program;
  options.args = build_server_args(settings, supports_tools);
  options.extra_env = build_server_env(api_key);
  // The settings of a server run by hand stay with it: the program alone sets this one's.
  options.dropped_env = reserved_server_variables();
  // The server never outlives the program: its guard ends it when the program ends in any way.
  options.guarded = true;

  std::optional<platform::Child> child;
  try {
    child.emplace(platform::Child::spawn(options));
  } catch (const std::exception& e) {
    throw fail(spawn_failure_text(e, program));
  }
  const pid_t pid = child->pid();
  log_->clear();

  ServerProcess process{settings.port, std::move(*child), nullptr, nullptr};
  try {
    auto append = [log = log_](std::string line) { log->append(std::move(line)); };
    process.out_reader = std::make_unique<platform::LineReader>(process.child.take_stdout(), append);
    process.err_reader = std::make_unique<platform::LineReader>(process.child.take_stderr(), append);
  } catch (const std::exception& e) {
    std::string detail = std::string("cannot read its output: ") + e.what();
    stop_process(std::move(process), lock);
    throw fail(detail);
  }
  child_ = std::move(process);

  RuntimeStatus status;
  status.kind = RuntimeKind::starting;
  status.model_id = settings.model_id;
  status.quant_label = settings.quant_label;
  status.pid = static_cast<std::uint32_t>(pid);
  status.port = settings.port;
  status.context_length = settings.context_length;
  status.n_gpu_layers = settings.n_gpu_layers;
  status.started_at = now_utc();
  status.message = "waiting for /health";
  status.supports_tools = supports_tools;
  status.api_key = std::move(api_key);
  set_status(std::move(status), lock);
}

void RuntimeManager::stop_llama_server() {
  ChildLock lock(child_mu_);
  if (child_) {
    ServerProcess process = std::move(*child_);
    child_.reset();
    stop_process(std::move(process), lock);
  }
  set_status(stopped_runtime_status(), lock);
}

UniqueFd RuntimeManager::server_end_notice(std::uint16_t port) {
  ChildLock lock(child_mu_);
  if (!child_ || child_->port != port) return UniqueFd();
  return child_->child.end_notice();
}

bool RuntimeManager::collect_ended_server(std::uint16_t port) {
  ChildLock lock(child_mu_);
  // One deadline for the reap and the readers together: the child lock is held no longer than that.
  const auto deadline = std::chrono::steady_clock::now() + kLastLinesLimit;
  const auto left = [&deadline] {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(ms, std::chrono::milliseconds(0));
  };
  // The notice comes as the guard ends, a moment before it can be reaped.
  if (!child_ || child_->port != port || !child_->child.wait_for(left())) return false;
  // Everything that held the pipes has gone with the server, so the readers are at their last lines.
  for (const auto* reader : {child_->out_reader.get(), child_->err_reader.get()}) {
    if (reader != nullptr) reader->wait_for_end(left());
  }
  return true;
}

RuntimeStatus RuntimeManager::runtime_status_snapshot() const {
  MutexLock lock(status_mu_);
  return status_;
}

std::string RuntimeManager::runtime_log_tail() const {
  std::string tail;
  bool first = true;
  for (const auto& line : log_->last(kTailLines)) {
    if (!first) tail += '\n';
    tail += line;
    first = false;
  }
  return tail;
}

void RuntimeManager::mark_runtime_failed(std::uint16_t port, std::string message) {
  MutexLock lock(status_mu_);
  if (status_.port != port) return;
  status_.kind = RuntimeKind::error;
  status_.message = std::move(message);
}

void RuntimeManager::mark_runtime_ready(std::uint16_t port) {
  MutexLock lock(status_mu_);
  if (status_.port != port) return;
  status_.kind = RuntimeKind::running;
  status_.message = "ready";
}

}  // namespace varno
