// One discovery run: a new catalog built from the model hub's GGUF repositories of the given
// accounts. The run owns its client, index and findings and keeps nothing after it ends; any number
// of runs may be under way at once, sharing only the database. Runs on the asynchronous runtime and
// awaits one request at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"

namespace varno {

class Database;

struct DiscoveryParams {
  std::vector<std::string> publishers;  // hub accounts, searched in order
  std::uint64_t per_publisher_limit = 20;
  std::uint64_t revision = 0;            // copied into the result
  Catalog current_catalog;               // only for the known-architecture index
  std::shared_ptr<Database> net_log_db;  // none: no network-log rows
  std::string hub_base_url;              // empty: hub_base_url()
};

inline constexpr std::string_view kNoUsableModels =
    "discovered 0 usable models \u2014 not replacing the current catalog";

// The catalog (source "huggingface", no signature), or throws varno::Error with the failing step's
// text: the client's, the JSON reader's, "HF model search <status> for author <author>" or
// kNoUsableModels.
boost::asio::awaitable<Catalog> discover_catalog(DiscoveryParams params);

}  // namespace varno
