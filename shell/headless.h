// The program's event loop when there is no window: no GTK or WebKitGTK library is loaded for it. It runs
// on the main thread and owns the single-instance guard while it runs.
#pragma once

#include <optional>

#include "shell/single_instance.h"

namespace varno::shell {

// Calls `setup` once, then answers later copies' hand-overs (there is no window to bring to the front, so
// what they hand over is dropped) until SIGINT, SIGTERM or SIGHUP arrives, and returns. Without a guard
// it only waits for the signal. Throws varno::Error when the signal pipe cannot be made.
void run_headless(std::optional<SingleInstanceGuard> guard, void (*setup)());

}  // namespace varno::shell
