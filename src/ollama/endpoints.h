// The Ollama routes: GET /api/ollama/models lists the store, POST /api/ollama/adopt brings one of its
// models into the library. Handlers keep nothing between requests. The scan runs on the calling worker;
// the adoption's file work runs on the blocking pool while the request waits. Errors are thrown as
// varno::Error and answered with the 500 envelope by the route adapter.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "http/message.h"

namespace varno {

http::Response list_ollama_models(const AppState& state, const http::Request& req);
boost::asio::awaitable<http::Response> adopt_ollama_model(AppState state, http::Request req);

}  // namespace varno
