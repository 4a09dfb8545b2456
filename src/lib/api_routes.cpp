/*
 * Builds the API's route table and the layers around it. Each handler holds its own copy of the
 * AppState and turns a std::exception into a 500 envelope, while an http::Rejection travels on to
 * the caller.
 */
#include "lib/api_routes.h"

#include "catalog/endpoints.h"
#include "lib/cors.h"
#include "lib/envelope.h"
#include "lib/origin_guard.h"
#include "lib/prefs_endpoints.h"
#include "lib/privacy_endpoints.h"
#include "lib/static_ui.h"

namespace varno {
namespace {

// Takes a callable, not a ready awaitable, so a throw while fn is being called is caught as well
// as one during the co_await.
template <class Fn>
boost::asio::awaitable<http::Response> answer_errors(Fn fn) {
  try {
    co_return co_await fn();
  } catch (const http::Rejection&) {
    throw;
  } catch (const std::exception& e) {
    co_return error_response(500, e.what());
  }
}

}  // namespace

http::Handler api_handler(const AppState& state, AsyncApiHandler fn) {
  return [state, fn](http::Request req) -> boost::asio::awaitable<http::Response> {
    // req lives in this coroutine's frame until the inner call ends, but state and fn live in the
    // closure, so the handler must outlive the awaitable it returns.
    co_return co_await answer_errors([&]() { return fn(state, std::move(req)); });
  };
}

http::Handler api_handler(const AppState& state, SyncApiHandler fn) {
  return [state, fn](http::Request req) -> boost::asio::awaitable<http::Response> {
    try {
      co_return fn(state, req);
    } catch (const http::Rejection&) {
      throw;
    } catch (const std::exception& e) {
      co_return error_response(500, e.what());
    }
  };
}

std::shared_ptr<http::Router> build_api_router(const AppState& s) {
  auto r = std::make_shared<http::Router>();
  http::RouteOptions json_body;
  json_body.json_body = true;

  // The table, in order. Modules not yet part of the program have no line here.
  r->get("/api/catalog", api_handler(s, +[](const AppState& st, const http::Request&) { return get_catalog(st); }));
  r->get("/api/catalog/status",
         api_handler(s, +[](const AppState&, const http::Request&) { return get_catalog_status(); }));
  r->get("/api/privacy/network-log", api_handler(s, get_network_log));
  r->get("/api/privacy/telemetry/status", api_handler(s, get_telemetry_status));
  r->post("/api/privacy/telemetry/toggle", api_handler(s, toggle_telemetry), json_body);
  r->get("/api/privacy/telemetry/preview", api_handler(s, preview_telemetry));
  r->get("/api/prefs/{key}", api_handler(s, read_pref));
  r->put("/api/prefs/{key}", api_handler(s, write_pref), json_body);

  r->fallback(static_ui_handler());
  return r;
}

http::Handler build_api_chain(std::shared_ptr<const http::Router> router) {
  // The nesting sets the order: host_guard is outermost, then cors_layer, then origin_guard, with
  // the router innermost.
  return host_guard(cors_layer(origin_guard(http::Router::handler(std::move(router)))));
}

}  // namespace varno
