#include "app/serve_api.h"

#include <boost/asio/this_coro.hpp>
#include <memory>

#include "agent/pending_approvals.h"
#include "api/app_state.h"
#include "app/api_routes.h"
#include "app/kept_answers.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/runtime.h"
#include "db/database.h"
#include "discovery/refresh.h"
#include "download/download_manager.h"
#include "download/launch_resume.h"
#include "http/server.h"
#include "library/paths.h"
#include "runtime/runtime_manager.h"

namespace varno {
namespace {

// The owner of the inference server of the API server that runs, for the stop at a normal exit.
Mutex running_runtime_mu;
std::weak_ptr<RuntimeManager> running_runtime VARNO_GUARDED_BY(running_runtime_mu);

}  // namespace

void stop_inference_server() {
  std::shared_ptr<RuntimeManager> runtime;
  {
    MutexLock lock(running_runtime_mu);
    runtime = running_runtime.lock();
  }
  if (runtime) runtime->stop_llama_server();
}

boost::asio::awaitable<void> serve_api() {
  auto log = logger("varno");
  AppState state;
  state.tasks = &Runtime::current();
  try {
    state.db = Database::open();
  } catch (const std::exception& e) {
    throw Error::with_context("failed to open database", e);
  }
  // The models folder; a folder that cannot be made shows later, when a download starts.
  try {
    ensure_library_dir();
  } catch (const std::exception&) {
  }
  // Fatal for the server start when the download HTTP client cannot be built.
  state.downloads = DownloadManager::create();
  // The one owner of the inference server, with an empty log and the initial status.
  state.runtime = std::make_shared<RuntimeManager>(health_timings_from_environment());
  {
    MutexLock lock(running_runtime_mu);
    running_runtime = state.runtime;
  }
  // The tool calls that wait for the user's decision: none yet.
  state.approvals = std::make_shared<PendingApprovals>();
  state.kept = std::make_shared<KeptAnswers>();

  // Launch-time tasks: the downloads left queued or active first.
  spawn_resume_downloads_on_launch(*state.tasks, state.db, state.downloads);
  // Then the catalog refresh from the model hub, which never delays the server's start.
  spawn_catalog_refresh_task(*state.tasks, state.db);

  auto router = build_api_router(state);
  std::shared_ptr<const http::Router> shared_router = router;
  auto& io = state.tasks->io();
  const std::string address = "127.0.0.1:9518";
  std::unique_ptr<http::Server> server;
  try {
    server = std::make_unique<http::Server>(io, shared_router, build_api_chain(shared_router));
  } catch (const std::exception& e) {
    log->warn("Varno API server could not bind {} ({}) \u2014 another instance is running", address,
              e.what());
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
