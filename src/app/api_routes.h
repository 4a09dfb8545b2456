// The route table of the local API (the adapters that bind each handler to it: route_adapters.h).
#pragma once

#include <memory>

#include "api/app_state.h"
#include "http/router.h"

namespace varno {

// The router of every /api route, in table order, with the interface fallback. Requires: `state.kept`.
std::shared_ptr<http::Router> build_api_router(const AppState& state);

// The whole chain the server answers with: Host check, CORS, origin guard, then the router.
http::Handler build_api_chain(std::shared_ptr<const http::Router> router);

}  // namespace varno
