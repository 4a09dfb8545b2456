// The local API server: opens the database, builds the shared services into the AppState, starts the
// launch-time tasks, builds the router with its layers, binds 127.0.0.1:9518 and serves.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace varno {

// Completes when binding fails (after the busy-port warning) or serving ends with an error (after
// the error line). Throws varno::Error "failed to open database: ..." when the database cannot be
// opened. Requires: runs on a varno::Runtime.
boost::asio::awaitable<void> serve_api();

}  // namespace varno
