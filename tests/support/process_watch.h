// Test support: whether a process (by pid) still runs, read from /proc. A zombie counts as ended.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace varno::testing {

bool process_alive(pid_t pid);
// Waits up to `limit` for `pid` to end; true once it has.
bool wait_process_gone(pid_t pid, std::chrono::milliseconds limit);

}  // namespace varno::testing
