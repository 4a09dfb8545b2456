// What every API handler receives: shared pointers to the program's four long-lived services.
// It has no lock of its own and never changes once built; each member guards its own data.
// Copying it copies the four pointers.
#pragma once

#include <memory>

namespace varno {

class Database;
class DownloadManager;
class RuntimeManager;
class PendingApprovals;

struct AppState {
  std::shared_ptr<Database> db;
  std::shared_ptr<DownloadManager> downloads;
  std::shared_ptr<RuntimeManager> runtime;
  std::shared_ptr<PendingApprovals> approvals;
};

}  // namespace varno
