/*
 * Keeps the shared state that lets request handlers steer download workers: a requested status per
 * id, a lock per id, and failures that could not be stored. Starting and resuming hold one mutex
 * from the search for a rival row to their own row write, so two runs do not claim the same file.
 * Pausing and cancelling set a flag, which a running worker polls, and then the row. Listing also
 * retries the kept failures, and since starting and resuming look for rivals through it, a run
 * that has ended does not block its target.
 */
#include "download/download_manager.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/error.h"
#include "base/sha256.h"
#include "base/time.h"
#include "base/uuid.h"
#include "db/database.h"
#include "library/paths.h"

namespace fs = std::filesystem;

namespace varno {
namespace {

bool unfinished(DownloadStatus s) {
  // A paused row counts, so it keeps its claim on the target file; failed, cancelled, completed
  // and quarantined rows give it up.
  return s == DownloadStatus::queued || s == DownloadStatus::active || s == DownloadStatus::paused;
}

// The length of a partial file at `path`, after dropping one longer than a non-zero pinned size.
std::uint64_t partial_length(const fs::path& path, std::uint64_t pinned) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return 0;
  std::uint64_t length = fs::file_size(path, ec);
  if (ec) length = 0;
  // With a pinned size of 1000, a file of 400 bytes is kept and gives 400, while one of 1200 is
  // removed and gives 0.
  if (pinned != 0 && length > pinned) {
    fs::remove(path, ec);
    length = 0;
  }
  return length;
}

}  // namespace

std::shared_ptr<DownloadManager> DownloadManager::create(HttpClientSettings settings) {
  return std::make_shared<DownloadManager>(std::move(settings));
}

DownloadManager::DownloadManager(HttpClientSettings settings) : client_(std::move(settings)) {}

std::optional<DownloadStatus> DownloadManager::control_flag(const std::string& id) const {
  Lock lock(flags_mu_);
  auto it = flags_.find(id);
  if (it == flags_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<WorkerLock> DownloadManager::worker_lock(const std::string& id,
                                                         const boost::asio::any_io_executor& executor) {
  Lock lock(locks_mu_);
  auto it = locks_.find(id);
  // Callers with the same id must share one lock object, or two workers could run at once;
  // `executor` matters just for the first of them.
  if (it != locks_.end()) return it->second;
  auto created = std::make_shared<WorkerLock>(executor);
  locks_.emplace(id, created);
  return created;
}

std::size_t DownloadManager::worker_lock_count() const {
  Lock lock(locks_mu_);
  return locks_.size();
}

std::optional<DownloadStatus> DownloadManager::take_start_request(const std::string& id, bool resumed) {
  Lock lock(flags_mu_);
  auto it = flags_.find(id);
  if (it == flags_.end()) return std::nullopt;
  // The order of the tests gives cancel priority, and its flag stays in the map even for a resumed
  // worker. What reaches the erase is a pause overridden by a resume; left in place, it would stop
  // the new run at its first check.
  if (it->second == DownloadStatus::cancelled) return DownloadStatus::cancelled;
  if (it->second == DownloadStatus::paused && !resumed) return DownloadStatus::paused;
  flags_.erase(it);
  return std::nullopt;
}

StartOutcome DownloadManager::start(Database& db, const std::string& model_id, const std::string& quant_label,
                                    const std::string& url, const std::string& target_path,
                                    const std::string& sha256, std::uint64_t bytes) {
  if (!checksum_is_pinned(sha256)) throw Error(std::string(kChecksumNotPinned));

  // Held until the new row is written. Released earlier, two starts for one target could both find
  // no unfinished row.
  Lock lock(targets_mu_);
  // Goes through list() rather than the database, so a row whose failure is still unwritten reads
  // as failed and does not count as a running download.
  for (DownloadRecord& row : list(db)) {
    if (row.target_path == target_path && unfinished(row.status)) return {std::move(row), false};
  }

  const fs::path target(target_path);
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw Error(ec.message());
  }
  const std::uint64_t partial = partial_length(target, bytes);
  // Just the missing part must fit: 5000 bytes with 2000 on disk need 3000. The comparison keeps
  // the unsigned subtraction from wrapping when the size is 0 or unknown.
  const std::uint64_t needed = bytes > partial ? bytes - partial : 0;
  const std::uint64_t free = free_space_at_path(target);
  if (needed > free)
    throw Error(fmt::format("Insufficient disk: need {} more bytes, {} available", needed, free));

  DownloadRecord row;
  row.id = new_uuid_v4();
  row.model_id = model_id;
  row.quant_label = quant_label;
  row.url = url;
  row.target_path = target_path;
  row.total_bytes = bytes;
  row.received_bytes = partial;
  row.sha256_expected = sha256;
  row.status = DownloadStatus::active;
  row.started_at = now_utc();
  row.updated_at = row.started_at;
  db.upsert_download(row);
  return {std::move(row), true};
}

void DownloadManager::pause(Database& db, const std::string& id) {
  Lock lock(flags_mu_);
  auto it = flags_.find(id);
  // A cancel must not be weakened into a pause, which a resume could lift.
  if (it != flags_.end() && it->second == DownloadStatus::cancelled) return;
  auto row = db.get_download(id);
  // Applied before the status test, so a run that has failed without its row saying so is not
  // paused.
  if (row) show_unwritten_failure(lock, *row);
  if (!row || (row->status != DownloadStatus::queued && row->status != DownloadStatus::active)) return;
  // The flag goes first: if the row write throws, the worker still sees the request and stops.
  flags_[id] = DownloadStatus::paused;
  db.set_download_status(id, DownloadStatus::paused);
}

void DownloadManager::cancel(Database& db, const std::string& id) {
  Lock lock(flags_mu_);
  // Set without looking for the row, and before the write, so the worker stops even if the
  // database fails. The kept failure is dropped after the write succeeds.
  flags_[id] = DownloadStatus::cancelled;
  db.set_download_status(id, DownloadStatus::cancelled);
  unwritten_.erase(id);
}

void DownloadManager::prepare_resume(Database& db, const std::string& id) {
  Lock lock(targets_mu_);
  auto row = db.get_download(id);
  if (!row) throw Error(std::string(kDownloadNotFound));
  {
    // Scoped to this block because list() below takes flags_mu_ itself; holding it on would
    // deadlock.
    Lock flags(flags_mu_);
    show_unwritten_failure(flags, *row);
  }
  if (row->status != DownloadStatus::paused && row->status != DownloadStatus::failed) {
    throw Error(std::string(kDownloadNotPaused));
  }
  for (const DownloadRecord& other : list(db)) {
    if (other.id != id && other.target_path == row->target_path && unfinished(other.status)) {
      throw Error(std::string(kTargetBusy));
    }
  }
  // From here the resumed run owns the row: a kept failure is not written over it any more.
  Lock flags(flags_mu_);
  // A paused flag is left in place here; the resumed worker removes it in take_start_request().
  unwritten_.erase(id);
  try {
    db.set_download_status(id, DownloadStatus::active);
  } catch (const std::exception&) {
    // The resume goes on: the worker's first progress row sets the status again.
  }
}

void DownloadManager::fail_unfinished(Database& db, const std::string& id, const std::string& error) {
  // Held over the read and the write, so a pause or cancel cannot slip in between and be
  // overwritten by the failure.
  Lock lock(flags_mu_);
  try {
    auto row = db.get_download(id);
    if (!row || (row->status != DownloadStatus::queued && row->status != DownloadStatus::active)) return;
    db.mark_download_failed(id, error);
  } catch (const std::exception&) {
    // Most likely the disk is full. Without the failure the row would claim a run that has ended, and
    // neither resume nor a new start could act on it until the program restarts.
    unwritten_[id] = {error, now_utc()};
  }
}

std::vector<DownloadRecord> DownloadManager::list(Database& db) {
  std::vector<DownloadRecord> rows = db.list_downloads();
  Lock lock(flags_mu_);
  if (unwritten_.empty()) return rows;
  for (DownloadRecord& row : rows) {
    auto it = unwritten_.find(row.id);
    if (it == unwritten_.end()) continue;
    // A pause, cancel or other later status outranks the kept failure, which is then forgotten.
    if (row.status != DownloadStatus::queued && row.status != DownloadStatus::active) {
      unwritten_.erase(it);  // the row has moved on
      continue;
    }
    bool written = false;
    try {
      db.mark_download_failed(row.id, it->second.error);
      written = true;
    } catch (const std::exception&) {
      // The write failed again: the caller's copy shows the failure, and the entry stays for the
      // next listing.
      show_unwritten_failure(lock, row);
    }
    if (!written) continue;
    unwritten_.erase(it);
    // Read back so that the returned row carries the status, error and times as the database now
    // has them.
    if (auto fresh = db.get_download(row.id)) row = std::move(*fresh);
  }
  return rows;
}

// The unnamed lock parameter makes callers show that they hold flags_mu_. The change is made to
// the caller's copy of the row, not to the database.
void DownloadManager::show_unwritten_failure(const Lock& /*flags_held*/, DownloadRecord& row) const {
  auto it = unwritten_.find(row.id);
  if (it == unwritten_.end()) return;
  if (row.status != DownloadStatus::queued && row.status != DownloadStatus::active) return;
  row.status = DownloadStatus::failed;
  row.error = it->second.error;
  row.updated_at = it->second.at;
}

}  // namespace varno
