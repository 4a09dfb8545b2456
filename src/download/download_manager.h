// The one shared object behind every model download of a server run: the download HTTP client, the
// requested statuses (pause, cancel) that tell a running or later worker to stop, and one asynchronous
// lock per download id so that at most one worker runs for a download at a time.
//
// Safe to share between threads. `flags_mu_` may be held while a `Database` statement runs (pause,
// cancel), never the reverse; `targets_mu_` comes before both. No lock is held across a suspension.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "db/download_record.h"
#include "db/download_status.h"
#include "download/worker_lock.h"
#include "net/http_client.h"

namespace varno {

class Database;

inline constexpr std::string_view kChecksumNotPinned =
    "checksum not pinned for this entry \u2014 the catalog generator (CAT-6) must populate a real SHA-256 "
    "before download is allowed";
inline constexpr std::string_view kDownloadNotFound = "download not found";
inline constexpr std::string_view kDownloadNotPaused = "download is not paused";
inline constexpr std::string_view kTargetBusy = "another download of this file is unfinished";

struct StartOutcome {
  DownloadRecord record;
  bool created = false;  // false: an unfinished download of the same file, answered as it is
};

class DownloadManager {
 public:
  // Builds the HTTP client (throws varno::Error saying so when it cannot) and empty maps.
  static std::shared_ptr<DownloadManager> create(HttpClientSettings settings = {});

  explicit DownloadManager(HttpClientSettings settings);
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  const HttpClient& client() const { return client_; }

  // The requested status of a download (paused or cancelled), or none.
  std::optional<DownloadStatus> control_flag(const std::string& id) const;

  // The worker lock of `id`, created on first use (its channel runs on `executor`).
  std::shared_ptr<WorkerLock> worker_lock(const std::string& id,
                                          const boost::asio::any_io_executor& executor);
  std::size_t worker_lock_count() const;

  // A worker's check before it reads its row: the request it must obey (cancelled, or paused when it
  // was not started by resume), or none. A pause request is consumed by a resumed worker; a cancel
  // request is never consumed.
  std::optional<DownloadStatus> take_start_request(const std::string& id, bool resumed);

  // Starts (or finds) the download of one pinned file: refuses an unpinned checksum, answers an
  // unfinished download of the same target as it is, creates the folder, drops a partial file longer
  // than the pinned size, checks the free space and writes a new row with status active. Starts are
  // serialised, so a target never gets two unfinished rows. Throws varno::Error with the refusal.
  StartOutcome start(Database& db, const std::string& model_id, const std::string& quant_label,
                     const std::string& url, const std::string& target_path, const std::string& sha256,
                     std::uint64_t bytes);

  // Requests a pause of a queued or active download and marks its row paused; nothing for any other
  // row, a missing row, or a download already asked to cancel.
  void pause(Database& db, const std::string& id);
  // Requests a cancel and marks the row cancelled, whatever its status; a missing row is no error.
  void cancel(Database& db, const std::string& id);
  // The resume's row work: refuses a missing row, one that is neither paused nor failed, and one whose
  // file another unfinished download is writing; then marks it active (a failed write is ignored).
  void prepare_resume(Database& db, const std::string& id);

  // The worker's error rule: marks the row failed with `error` when it is still queued or active. When
  // that cannot be written (a full disk), the failure is kept here instead: the listing, pause, resume
  // and start take the row as failed with that error, and each listing tries the write again until it
  // is done, the row is cancelled or resumed, or the program ends. Never throws.
  void fail_unfinished(Database& db, const std::string& id, const std::string& error);

  // Every download, newest start first, with the failures kept above shown in their rows (each written
  // to its row first where the database now takes it).
  std::vector<DownloadRecord> list(Database& db);

 private:
  using Lock = MutexLock;

  // Shows a kept failure in `row` (status failed, its error and time) when one is kept for it.
  void show_unwritten_failure(const Lock& flags_held, DownloadRecord& row) const VARNO_REQUIRES(flags_mu_);

  HttpClient client_;

  mutable Mutex flags_mu_;
  // State below is protected by `flags_mu_`. The requested status by download id: paused or cancelled.
  std::map<std::string, DownloadStatus, std::less<>> flags_ VARNO_GUARDED_BY(flags_mu_);
  struct UnwrittenFailure {
    std::string error;
    Timestamp at;
  };
  // Failures the error rule could not write into their rows, by download id.
  std::map<std::string, UnwrittenFailure, std::less<>> unwritten_ VARNO_GUARDED_BY(flags_mu_);

  mutable Mutex locks_mu_;
  // State below is protected by `locks_mu_`; it only grows.
  std::map<std::string, std::shared_ptr<WorkerLock>, std::less<>> locks_ VARNO_GUARDED_BY(locks_mu_);

  // Serialises start and resume, from the test for an unfinished row of a target to the row's write.
  Mutex targets_mu_;
};

}  // namespace varno
