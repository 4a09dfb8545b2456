// Continuing, at every server start, the downloads that were queued or active when the program last
// stopped. One detached task that lists the rows and starts one detached worker per such row.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace varno {

class Database;
class DownloadManager;
class Runtime;

// Starts resume_downloads_on_launch on `tasks` and returns at once.
void spawn_resume_downloads_on_launch(Runtime& tasks, std::shared_ptr<Database> db,
                                      std::shared_ptr<DownloadManager> manager);

// Lists the downloads (a failure ends it silently) and starts run_download_on_launch on `tasks` for
// every queued or active row, newest first, without waiting for them.
boost::asio::awaitable<void> resume_downloads_on_launch(Runtime& tasks, std::shared_ptr<Database> db,
                                                        std::shared_ptr<DownloadManager> manager);

}  // namespace varno
