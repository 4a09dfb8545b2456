/*
 * Runs one download from taking its lock to recording a failure. run_download acquires the id's
 * worker lock and awaits run_locked, which settles a waiting request or runs the file job on a
 * blocking thread, and which hands a failure back as text. The three entry coroutines differ only
 * in the resume flag: true after a resume, false after a start and at launch.
 */
#include "download/worker.h"

#include <boost/asio/this_coro.hpp>
#include <optional>

#include "base/error.h"
#include "base/log.h"
#include "base/runtime.h"
#include "db/database.h"
#include "download/download_job.h"
#include "download/download_manager.h"

namespace varno {
namespace {

// The run with the worker lock held. Returns the failure's text, or none.
boost::asio::awaitable<std::optional<std::string>> run_locked(Runtime& tasks, const std::string& id,
                                                              DownloadManager& manager,
                                                              const std::shared_ptr<Database>& db,
                                                              bool resume) {
  try {
    // A request found at this point wins over the download: its status is written to the row and
    // the run ends without starting the job.
    if (auto request = manager.take_start_request(id, resume)) {
      db->set_download_status(id, *request);
      co_return std::nullopt;
    }
    // Read under the lock and not passed in by the spawner, so the job starts from the row as an
    // earlier worker of this id left it.
    auto row = db->get_download(id);
    if (!row) throw Error(std::string(kDownloadNotFound));
    // The last field is a check the job can poll, true once the runtime's I/O context has stopped.
    // It refers to `tasks`, which must outlive the job.
    DownloadJobContext ctx{std::move(*row), &manager, db, [&tasks] { return tasks.io().stopped(); }};
    // The job uses `ctx` by reference, so this coroutine's frame has to stay alive until the job
    // has ended.
    co_await run_blocking([&ctx] { run_download_job(ctx); });
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> run_download(Runtime& tasks, std::string id,
                                          std::shared_ptr<DownloadManager> manager,
                                          std::shared_ptr<Database> db, bool resume) {
  std::optional<std::string> failure;
  {
    // The inner block limits how long the lock is held: `hold` is destroyed at its end, so the
    // failure handling below runs after the release.
    auto lock = manager->worker_lock(id, co_await boost::asio::this_coro::executor);
    WorkerLock::Hold hold = co_await lock->acquire();
    failure = co_await run_locked(tasks, id, *manager, db, resume);
  }
  if (!failure) co_return;
  manager->fail_unfinished(*db, id, *failure);
  logger("varno::download")->error("download {} failed: {}", id, *failure);
}

boost::asio::awaitable<void> run_download_on_start(Runtime& tasks, std::string id,
                                                   std::shared_ptr<DownloadManager> manager,
                                                   std::shared_ptr<Database> db) {
  co_await run_download(tasks, std::move(id), std::move(manager), std::move(db), false);
}

boost::asio::awaitable<void> run_download_on_resume(Runtime& tasks, std::string id,
                                                    std::shared_ptr<DownloadManager> manager,
                                                    std::shared_ptr<Database> db) {
  co_await run_download(tasks, std::move(id), std::move(manager), std::move(db), true);
}

boost::asio::awaitable<void> run_download_on_launch(Runtime& tasks, std::string id,
                                                    std::shared_ptr<DownloadManager> manager,
                                                    std::shared_ptr<Database> db) {
  co_await run_download(tasks, std::move(id), std::move(manager), std::move(db), false);
}

}  // namespace varno
