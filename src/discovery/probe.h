// The per-repository probe: one repository of the hub's search answer becomes at most one catalog
// entry. Never fails toward its caller; its only trace is the network-log rows of its requests.
// Runs inside its discovery run's task, one repository at a time; it shares nothing with other runs.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "discovery/hub_client.h"
#include "discovery/known_arch.h"

namespace varno {

class Database;

// One repository of the model search answer.
struct HubModel {
  std::string id;  // "owner/name", as the hub lists it
  std::vector<std::string> tags;
};

// The quantisation labels wanted, in order, and the sizes of the growing header reads.
inline constexpr std::array<std::string_view, 2> kWantedQuantLabels = {"Q4_K_M", "Q8_0"};
inline constexpr std::array<std::uint64_t, 3> kHeaderReadSizes = {8'000'000, 32'000'000, 96'000'000};
// A model with more billions of parameters than this is not wanted.
inline constexpr double kParamCeiling = 34;
// The most bytes of a search answer or file listing held in memory.
inline constexpr std::uint64_t kMaxListingBytes = 64ull << 20;

boost::asio::awaitable<std::optional<CatalogEntry>> probe_hub_model(std::shared_ptr<Database> net_log_db,
                                                                    const HubClient& client, HubModel model,
                                                                    const KnownArchIndex& index);

}  // namespace varno
