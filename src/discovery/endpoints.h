// POST /api/catalog/refresh: one refresh from the model hub, answered when it has ended with the
// catalog as it then loads (or 500 with the failing step's text). Keeps nothing between requests;
// any number may run at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "http/message.h"

namespace varno {

boost::asio::awaitable<http::Response> refresh_catalog(AppState state, http::Request req);

}  // namespace varno
