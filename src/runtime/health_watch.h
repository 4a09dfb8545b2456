// The health watch: one detached task per started server. It polls the server's /health until it
// answers 2xx and marks the run running, then checks it every period for as long as the status still
// records its port, and marks the run failed (with the server's last output lines) when it never comes
// up or stops answering. A server whose process ends while it starts fails at once, with the lines it
// wrote last. The watch never stops or restarts the process; it waits on the process's end notice and
// has the manager reap it once it has ended (after a failure, through a task of its own that waits for
// the end). It holds no lock across a wait; every check and every call that takes the child lock runs on the
// blocking pool, each check with its own time limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace varno {

class Runtime;
class RuntimeManager;

inline constexpr const char* kHealthTimeoutPrefix = "health check timeout. llama-server log tail:\n";
inline constexpr const char* kExitedPrefix = "llama-server exited unexpectedly. log tail:\n";
// A run whose last check could not be made for want of descriptors says so in place of either: "health
// check failed: Too many open files. llama-server log tail:\n" (the system's text for its errno).

// Starts `wait_for_runtime_health` as a detached task on `tasks` and returns at once.
void spawn_runtime_health_task(Runtime& tasks, std::shared_ptr<RuntimeManager> runtime, std::uint16_t port);

// The task body, with the manager's health timings and the key of the server the status records on
// `port` when the task begins.
boost::asio::awaitable<void> wait_for_runtime_health(std::shared_ptr<RuntimeManager> runtime,
                                                     std::uint16_t port);

// What one check found: a 2xx answer within its limit or not, and when not, whether the check could not
// even be made for want of descriptors (EMFILE or ENFILE, else 0).
struct HealthCheck {
  bool healthy = false;
  int descriptor_shortage = 0;
};

// One check through a new client, with the server's key. Blocks its thread.
HealthCheck check_health_once(const std::string& url, const std::string& api_key,
                              std::chrono::milliseconds limit);

}  // namespace varno
