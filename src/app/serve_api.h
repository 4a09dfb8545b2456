// The local API server: opens the database, builds the shared services into the AppState, starts the
// launch-time tasks, builds the router with its layers, binds 127.0.0.1:9518 and serves.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace varno {

// Completes when binding fails (after the busy-port warning) or serving ends with an error (after
// the error line). Throws varno::Error "failed to open database: ..." when the database cannot be
// opened. Requires: runs on a varno::Runtime.
boost::asio::awaitable<void> serve_api();

// Stops the inference server of the running API server as POST /api/runtime/stop does (nothing when
// none runs), so that a normal end of the program leaves no server behind. Safe from any thread.
void stop_inference_server();

}  // namespace varno
