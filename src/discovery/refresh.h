// Refreshing the catalog from the model hub: one discovery run over the built-in publisher list whose
// result replaces the discovery cache. Used by the launch-time task and by the refresh route. Each
// refresh holds the busy guard (catalog/refresh_flag.h) while it runs; refreshes may overlap.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "catalog/catalog.h"

namespace varno {

class Database;
class Runtime;

inline constexpr std::array<std::string_view, 1> kBuiltinPublishers = {"quilmore"};
inline constexpr std::uint64_t kPerPublisherLimit = 20;

// The catalog used in place of one that does not load: revision 0, no entries, source "empty".
Catalog placeholder_catalog();

// Takes the busy guard, loads the current catalog (the placeholder when that fails), runs discovery
// and writes the result as the discovery cache. Returns the catalog written; throws varno::Error with
// the failing step's text (nothing is written then). The guard is released before it returns.
boost::asio::awaitable<Catalog> refresh_catalog_from_hub(std::shared_ptr<Database> db);

// The launch-time task: skipped when the preference "catalog_auto_refresh" is exactly "off"; otherwise
// one refresh, ending with one log line under "varno". Never throws.
boost::asio::awaitable<void> refresh_catalog_on_launch(std::shared_ptr<Database> db);

// Starts refresh_catalog_on_launch detached on `tasks` and returns at once.
void spawn_catalog_refresh_task(Runtime& tasks, std::shared_ptr<Database> db);

}  // namespace varno
