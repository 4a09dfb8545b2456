/*
 * Runs the API server as one coroutine: open the database, build the routes, bind, then serve. A
 * database failure is thrown to the caller, while a std::exception from binding or serving is
 * logged and the coroutine ends normally.
 */
#include "lib/serve_api.h"

#include <boost/asio/this_coro.hpp>

#include "base/error.h"
#include "base/log.h"
#include "base/runtime.h"
#include "db/database.h"
#include "http/server.h"
#include "lib/api_routes.h"
#include "lib/app_state.h"

namespace varno {

boost::asio::awaitable<void> serve_api() {
  auto log = logger("varno");
  AppState state;
  try {
    state.db = Database::open();
  } catch (const std::exception& e) {
    throw Error::with_context("failed to open database", e);
  }

  // The handlers copy state as they are registered, so state.db must be set by now; a later change
  // would not reach them.
  auto router = build_api_router(state);
  std::shared_ptr<const http::Router> shared_router = router;
  auto& io = Runtime::current().io();
  const std::string address = "127.0.0.1:9518";
  std::unique_ptr<http::Server> server;
  try {
    server = std::make_unique<http::Server>(io, shared_router, build_api_chain(shared_router));
  } catch (const std::exception& e) {
    log->warn("Varno API server could not bind {} ({}) \u2014 another instance is running", address, e.what());
    co_return;
  }
  log->info("Varno server listening on http://{}", address);
  try {
    co_await server->serve();
  } catch (const std::exception& e) {
    log->error("Varno API server stopped: {}", e.what());
  }
}

}  // namespace varno
