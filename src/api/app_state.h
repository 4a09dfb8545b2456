// What every API handler receives: shared pointers to the program's four long-lived services, and the
// asynchronous runtime the server runs on. It has no lock of its own and never changes once built; each
// member guards its own data. Copying it copies the pointers.
#pragma once

#include <memory>

namespace varno {

class Database;
class DownloadManager;
class RuntimeManager;
class PendingApprovals;
class Runtime;

struct AppState {
  std::shared_ptr<Database> db;
  std::shared_ptr<DownloadManager> downloads;
  std::shared_ptr<RuntimeManager> runtime;
  std::shared_ptr<PendingApprovals> approvals;
  // Where handlers start their detached tasks and make their channels (not owned: it outlives the
  // server). Handlers that start nothing leave it unused.
  Runtime* tasks = nullptr;
};

}  // namespace varno
