// The Ollama routes: GET /api/ollama/models lists the store, POST /api/ollama/adopt brings one of its
// models into the library. Handlers keep nothing between requests. The scan runs on the calling worker;
// the adoption's file work runs on the blocking pool while the request waits. Errors are thrown as
// varno::Error and answered with the 500 envelope by the route adapter.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "api/app_state.h"
#include "http/message.h"
#include "json/reader.h"

namespace varno {

// The request bodies of these routes, with their field tables for the body reader.
// POST /api/ollama/adopt. Array form: 2 or 3 elements.
struct OllamaAdoptReq {
  std::string name;
  std::string tag;
  std::optional<std::string> mode;
};

const json::Record<OllamaAdoptReq>& json_record(json::Type<OllamaAdoptReq>);

http::Response list_ollama_models(const AppState& state, const http::Request& req);
boost::asio::awaitable<http::Response> adopt_ollama_model(AppState state, http::Request req);

}  // namespace varno
