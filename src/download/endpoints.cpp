/*
 * Turns HTTP requests into calls on the shared download manager and answers with its records or an
 * empty success. A start resolves the model id and label against the catalog, so the source, hash
 * and size come from there and not from the request body. Start and resume also spawn a worker
 * task, once the manager call has returned; pause and cancel make only the manager call.
 */
#include "download/endpoints.h"

#include "api/body_reader.h"
#include "api/envelope.h"
#include "base/error.h"
#include "base/runtime.h"
#include "catalog/store.h"
#include "db/database.h"
#include "download/download_manager.h"
#include "download/worker.h"
#include "library/paths.h"
#include "library/records_json.h"

namespace varno {

using json::required;

const json::Record<DownloadStartReq>& json_record(json::Type<DownloadStartReq>) {
  using B = DownloadStartReq;
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static const json::Record<B> r{"DownloadStartReq",
                                 {required<&B::modelId>("modelId"), required<&B::quantLabel>("quantLabel")}};
  return r;
}

http::Response start_download_in(const Catalog& catalog, const AppState& state, const http::Request& req) {
  const auto body = read_json_body<DownloadStartReq>(req);
  // Points into `catalog`, so the catalog must stay alive and unchanged until the last use of
  // `quant` below.
  const Quant* quant = nullptr;
  for (const CatalogEntry& entry : catalog.entries) {
    if (entry.id != body.modelId) continue;
    for (const Quant& q : entry.quants) {
      if (q.label == body.quantLabel) {
        quant = &q;
        break;
      }
    }
    break;  // later entries with the same id are not searched
  }
  if (quant == nullptr) throw Error("no such model/quant in the verified catalog");

  const std::string target = model_file_path(body.modelId, body.quantLabel);
  StartOutcome outcome = state.downloads->start(*state.db, body.modelId, body.quantLabel, quant->source,
                                                target, quant->sha256, quant->bytes);
  // Only a row created by this call gets a worker here; a reused download is answered with its
  // record and no second task.
  if (outcome.created) {
    state.tasks->spawn(run_download_on_start(*state.tasks, outcome.record.id, state.downloads, state.db));
  }
  return respond_data(outcome.record);
}

http::Response get_downloads(const AppState& state, const http::Request& /*req*/) {
  return respond_data(state.downloads->list(*state.db));
}

http::Response start_download(const AppState& state, const http::Request& req) {
  return start_download_in(load_catalog(), state, req);
}

http::Response pause_download(const AppState& state, const http::Request& req) {
  state.downloads->pause(*state.db, req.param("id"));
  return respond_ok_empty();
}

http::Response resume_download(const AppState& state, const http::Request& req) {
  const std::string& id = req.param("id");
  // Comes before the spawn: if it throws, no worker is started for this id.
  state.downloads->prepare_resume(*state.db, id);
  // The coroutine takes the id by value, so the task has its own copy once the request is gone.
  state.tasks->spawn(run_download_on_resume(*state.tasks, id, state.downloads, state.db));
  return respond_ok_empty();
}

http::Response cancel_download(const AppState& state, const http::Request& req) {
  state.downloads->cancel(*state.db, req.param("id"));
  return respond_ok_empty();
}

}  // namespace varno
