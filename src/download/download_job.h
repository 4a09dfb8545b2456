// The file work of one download run, from the file on disk to the installed model: the ranged request,
// the body appended to the file with progress rows and the size guard, the SHA-256 taken as the bytes
// arrive, then quarantine or the installed-model row. It blocks its thread throughout (network, disk,
// database): run it on the blocking pool, with the worker lock held. One job per thread; not shared.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db/download_record.h"

namespace varno {

class Database;
class DownloadManager;

struct DownloadJobContext {
  DownloadRecord row;  // as read at the start of the run
  DownloadManager* manager = nullptr;
  std::shared_ptr<Database> db;
  // True once the runtime shuts down: the transfer ends at once and the row keeps its status.
  std::function<bool()> shutting_down = [] { return false; };
};

// Runs the job. Every outcome is recorded in the row; a failure is thrown as varno::Error (or the
// failing library's exception) for the worker's error rule, after the rows the failure itself writes.
void run_download_job(const DownloadJobContext& ctx);

}  // namespace varno
