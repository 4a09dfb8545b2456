/*
 * Picks up unfinished downloads at server start: lists the rows once and spawns one worker for
 * each that is still queued or active. The listing happens inside a spawned task, so its caller
 * does not wait for the database.
 */
#include "download/launch_resume.h"

#include <vector>

#include "base/runtime.h"
#include "db/database.h"
#include "download/worker.h"

namespace varno {

void spawn_resume_downloads_on_launch(Runtime& tasks, std::shared_ptr<Database> db,
                                      std::shared_ptr<DownloadManager> manager) {
  tasks.spawn(resume_downloads_on_launch(tasks, std::move(db), std::move(manager)));
}

boost::asio::awaitable<void> resume_downloads_on_launch(Runtime& tasks, std::shared_ptr<Database> db,
                                                        std::shared_ptr<DownloadManager> manager) {
  std::vector<DownloadRecord> rows;
  try {
    rows = db->list_downloads();
  } catch (const std::exception&) {
    // The rows keep their stored status, so a later launch can still find them.
    co_return;
  }
  for (const DownloadRecord& row : rows) {
    if (row.status == DownloadStatus::queued || row.status == DownloadStatus::active) {
      // `manager` and `db` are copied, not moved, because the next row needs them again.
      tasks.spawn(run_download_on_launch(tasks, row.id, manager, db));
    }
  }
}

}  // namespace varno
