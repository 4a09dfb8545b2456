// The process-wide flag that reports a running catalog discovery (launch-time or requested). It only
// reports: it keeps no second discovery from starting. Read and written from any thread without a lock.
#pragma once

#include <atomic>

namespace varno {

extern std::atomic<bool> catalog_refresh_busy;

// Sets the flag for its lifetime and clears it when destroyed, also when the discovery task that owns
// it is dropped or fails.
class CatalogRefreshGuard {
 public:
  CatalogRefreshGuard() { catalog_refresh_busy.store(true); }
  ~CatalogRefreshGuard() { catalog_refresh_busy.store(false); }
  CatalogRefreshGuard(const CatalogRefreshGuard&) = delete;
  CatalogRefreshGuard& operator=(const CatalogRefreshGuard&) = delete;
};

}  // namespace varno
