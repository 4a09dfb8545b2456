// The library routes and the download list: GET /api/library, GET /api/library/dir,
// POST /api/library/delete/{id} and GET /api/downloads. Handlers keep nothing between requests and may
// run on any worker at once; their database work is short and runs on the calling worker. Errors are
// thrown as varno::Error and answered with the 500 envelope by the route adapter.
#pragma once

#include <vector>

#include "api/app_state.h"
#include "db/installed_model.h"
#include "http/message.h"

namespace varno {

// Sets needs_newer_runtime on every record: a recorded architecture the runtime does not know.
void mark_runtime_support(std::vector<InstalledModel>& models);

http::Response list_library(const AppState& state, const http::Request& req);
http::Response get_library_dir(const AppState& state, const http::Request& req);
// Removes the file the row names (when something is there), then the row.
http::Response delete_installed_model(const AppState& state, const http::Request& req);
http::Response get_downloads(const AppState& state, const http::Request& req);

}  // namespace varno
