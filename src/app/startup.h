// Program start-up: logging, the single-instance guard, the shell's compiled-in context (built on a thread
// of its own with an 8 MiB stack), then the desktop shell's event loop on the main thread. Once the window
// "main" exists the setup hook starts the API-server thread. Without a display the program runs the API
// server alone until SIGINT, SIGTERM or SIGHUP.
#pragma once

namespace varno {

namespace shell {
class DesktopShell;
}

// The body of the API-server thread: builds the runtime and runs serve_api on it until it ends.
void api_server_thread_main();

// The shell's setup hook: starts the API-server thread, detached, and returns at once.
void spawn_api_server_thread(shell::DesktopShell& app);

// The program: returns only when it ends normally, with the exit status.
int run(int argc, char** argv);

}  // namespace varno
