// The download worker: one task on the asynchronous runtime per run of one download id. It waits for
// the id's worker lock, obeys a pause or cancel request, reads its row and hands the file work to the
// blocking pool (download_job.h); a failure that leaves the row queued or active marks it failed.
// Tasks are detached: their outcome reaches the user only through the `downloads` row.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

namespace varno {

class Database;
class DownloadManager;
class Runtime;

// One complete run on a worker of `tasks`; a shutdown of `tasks` ends the transfer at once. Never throws.
boost::asio::awaitable<void> run_download(Runtime& tasks, std::string id,
                                          std::shared_ptr<DownloadManager> manager,
                                          std::shared_ptr<Database> db, bool resume);

// The three task bodies: after a start, after a resume (consumes a pause request), at launch.
boost::asio::awaitable<void> run_download_on_start(Runtime& tasks, std::string id,
                                                   std::shared_ptr<DownloadManager> manager,
                                                   std::shared_ptr<Database> db);
boost::asio::awaitable<void> run_download_on_resume(Runtime& tasks, std::string id,
                                                    std::shared_ptr<DownloadManager> manager,
                                                    std::shared_ptr<Database> db);
boost::asio::awaitable<void> run_download_on_launch(Runtime& tasks, std::string id,
                                                    std::shared_ptr<DownloadManager> manager,
                                                    std::shared_ptr<Database> db);

}  // namespace varno
