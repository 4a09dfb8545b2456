// What the process files share (spawn.cpp, spawn_guard.cpp, child_wait.cpp, run_to_end.cpp): the error
// a failed start throws, the signals a child starts with default handling of, and a pidfd. Only for
// those files.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/unique_fd.h"

namespace varno::platform::spawn_support {

// Throws varno::Error "failed to start <program>: <what>: <the system's text for err>".
[[noreturn]] void fail(const std::filesystem::path& program, std::string_view what, int err);

// The signals a child starts with default handling of (a server may have ignored or caught them).
inline constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT,  SIGTERM, SIGHUP,
                                          SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2};

// A pidfd of `pid` (readable once it has ended); invalid where the kernel has none.
UniqueFd open_pidfd(pid_t pid);

}  // namespace varno::platform::spawn_support
