/*
 * Runs one catalog refresh from the hub, either awaited by a caller or detached at launch. The
 * refresh checks the hub address, takes the busy guard, gathers the discovery parameters, awaits
 * the discovery run and stores its result in the cache. The launch wrapper adds the preference
 * check and turns an exception from the refresh into a warning line.
 */
#include "discovery/refresh.h"

#include <chrono>

#include "base/log.h"
#include "base/runtime.h"
#include "base/time.h"
#include "catalog/refresh_flag.h"
#include "catalog/store.h"
#include "db/database.h"
#include "discovery/discover.h"
#include "discovery/hub_client.h"
#include "discovery/hub_urls.h"

namespace varno {

Catalog placeholder_catalog() {
  Catalog c;
  c.schema_version = 1;
  c.revision = 0;
  c.generated_at = now_utc();
  c.source = "empty";
  return c;
}

boost::asio::awaitable<Catalog> refresh_catalog_from_hub(std::shared_ptr<Database> db) {
  // An unusable hub setting ends the refresh at once, before it counts as under way.
  const std::string base = hub_base_url();
  check_hub_base_url(base);
  const CatalogRefreshGuard guard;
  DiscoveryParams params;
  try {
    params.current_catalog = load_catalog();
  } catch (const std::exception&) {
    // Discovery still gets a catalog to work from when nothing loads, so a broken or absent one
    // does not block the refresh.
    params.current_catalog = placeholder_catalog();
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now_utc().time_since_epoch()).count();
  // The epoch seconds become the revision. A clock set before the epoch gives a negative count: -5
  // would wrap to nearly 2^64 in the cast, so it becomes 0.
  params.revision = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  params.publishers.assign(kBuiltinPublishers.begin(), kBuiltinPublishers.end());
  params.per_publisher_limit = kPerPublisherLimit;
  params.net_log_db = std::move(db);
  params.hub_base_url = base;
  Catalog result = co_await discover_catalog(std::move(params));
  write_discovered_cache(result);
  co_return result;
}

boost::asio::awaitable<void> refresh_catalog_on_launch(std::shared_ptr<Database> db) {
  auto log = logger("varno");
  std::optional<std::string> pref;
  // Read before `db` is moved into the refresh below. Without a database there is no preference,
  // and the refresh runs.
  if (db) pref = db->get_pref("catalog_auto_refresh");
  if (pref && *pref == "off") {
    log->info("catalog discovery disabled by preference; using bundled/cached catalog");
    co_return;
  }
  std::size_t written = 0;
  std::string failure;
  bool ok = false;
  try {
    const Catalog result = co_await refresh_catalog_from_hub(std::move(db));
    written = result.entries.size();
    ok = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (ok) {
    log->info("catalog discovered from Hugging Face on launch: {} models", written);
  } else {
    log->warn("catalog discovery on launch failed (keeping current): {}", failure);
  }
}

void spawn_catalog_refresh_task(Runtime& tasks, std::shared_ptr<Database> db) {
  tasks.spawn(refresh_catalog_on_launch(std::move(db)));
}

}  // namespace varno
