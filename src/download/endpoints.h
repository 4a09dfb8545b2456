// The download routes: GET /api/downloads, POST /api/downloads/start, POST /api/downloads/{id}/pause,
// POST /api/downloads/{id}/resume and DELETE /api/downloads/{id}/cancel. They never wait for a worker:
// a start or resume answers once the row is written and the worker task is started. Handlers keep
// nothing between requests; errors are thrown as varno::Error and answered with the 500 envelope by
// the route adapter. A start or resume starts its worker task on `state.tasks`.
#pragma once

#include <string>

#include "api/app_state.h"
#include "catalog/catalog.h"
#include "http/message.h"
#include "json/reader.h"

namespace varno {

// The request bodies of these routes, with their field tables for the body reader.
// POST /api/downloads/start.
struct DownloadStartReq {
  std::string modelId;
  std::string quantLabel;
};

const json::Record<DownloadStartReq>& json_record(json::Type<DownloadStartReq>);

// The start with a given catalog (the handler's test seam): finds the quantisation, starts or reuses
// the download of its file and starts the worker for a new row.
http::Response start_download_in(const Catalog& catalog, const AppState& state, const http::Request& req);

// GET /api/downloads: every download, newest start first, as the manager shows them (a failure that
// could not be written into its row shows as failed).
http::Response get_downloads(const AppState& state, const http::Request& req);
http::Response start_download(const AppState& state, const http::Request& req);
http::Response pause_download(const AppState& state, const http::Request& req);
http::Response resume_download(const AppState& state, const http::Request& req);
http::Response cancel_download(const AppState& state, const http::Request& req);

}  // namespace varno
