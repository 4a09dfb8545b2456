// What every API handler receives: shared pointers to the program's four long-lived services, the
// asynchronous runtime the server runs on, and the answers the routes keep between requests. It has no
// lock of its own and never changes once built; each member guards its own data. Copying it copies the
// pointers.
#pragma once

#include <memory>

namespace varno {

class Database;
class DownloadManager;
class RuntimeManager;
class PendingApprovals;
class Runtime;
struct KeptAnswers;  // the server assembly's (app/kept_answers.h)

struct AppState {
  std::shared_ptr<Database> db;
  std::shared_ptr<DownloadManager> downloads;
  std::shared_ptr<RuntimeManager> runtime;
  std::shared_ptr<PendingApprovals> approvals;
  // Where handlers start their detached tasks and make their channels (not owned: it outlives the
  // server). Handlers that start nothing leave it unused.
  Runtime* tasks = nullptr;
  // The answers the routes keep between requests, each kind with what it was made from. Made with the
  // server, so every server (and every test's) has its own; the route table hands each route its part.
  std::shared_ptr<KeptAnswers> kept = nullptr;
};

}  // namespace varno
