// Program start-up: logging, then the API-server thread with its runtime. Without a window the main
// thread keeps the process alive until it is told to end (SIGINT or SIGTERM).
#pragma once

namespace varno {

// The body of the API-server thread: builds the runtime and runs serve_api on it until it ends.
void api_server_thread_main();

// Starts the API-server thread, detached.
void spawn_api_server_thread();

// The program: returns the exit status.
int run();

}  // namespace varno
