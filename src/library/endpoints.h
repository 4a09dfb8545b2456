// The library routes: GET /api/library, GET /api/library/dir, POST /api/library/delete/{id} and
// POST /api/library/relocate. The list keeps its answer between writes in the `KeptText` its caller
// owns; the other handlers keep nothing. Handlers may run on any worker at once; their database work is
// short. Errors are thrown as varno::Error and
// answered with the 500 envelope by the route adapter.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "api/app_state.h"
#include "api/kept_text.h"
#include "db/installed_model.h"
#include "http/message.h"
#include "json/reader.h"

namespace varno {

// The request bodies of these routes, with their field tables for the body reader.
// POST /api/library/relocate.
struct RelocateReq {
  std::string path;
};

const json::Record<RelocateReq>& json_record(json::Type<RelocateReq>);

// Sets needs_newer_runtime on every record: a recorded architecture the runtime does not know.
void mark_runtime_support(std::vector<InstalledModel>& models);

// GET /api/library, kept in `kept` until the next write; and that kept answer while it holds (none
// otherwise; never builds or waits).
http::Response list_library(const AppState& state, const http::Request& req, KeptText& kept);
std::optional<http::Response> kept_library(const AppState& state, const http::Request& req, KeptText& kept);
http::Response get_library_dir(const AppState& state, const http::Request& req);
// Removes the file the row names (when something is there), then the row.
http::Response delete_installed_model(const AppState& state, const http::Request& req);

// POST /api/library/relocate: {"path": ...} -> {"libraryDir": ..., "movedFiles": ...}, once the
// relocation (relocate.h), which runs on the blocking pool, has ended.
boost::asio::awaitable<http::Response> request_library_relocate(AppState state, http::Request req);

}  // namespace varno
