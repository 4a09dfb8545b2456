/*
 * Searches the hub once per publisher, probes the listed models one at a time and gathers the
 * accepted ones into a new catalog. A search that fails, answers with a status other than 200 or
 * holds bad JSON throws and discards the whole run, while a model the probe turns down is merely
 * skipped. Entries keep the order in which they were found.
 */
#include "discovery/discover.h"

#include <nlohmann/json.hpp>
#include <set>

#include "base/error.h"
#include "base/time.h"
#include "discovery/hub_client.h"
#include "discovery/hub_urls.h"
#include "discovery/known_arch.h"
#include "discovery/probe.h"
#include "json/reader.h"

namespace varno {
namespace {

// An answer that is no array gives an empty list, so that publisher adds nothing and the run goes
// on.
std::vector<HubModel> hub_models(const nlohmann::json& answer) {
  std::vector<HubModel> models;
  if (!answer.is_array()) return models;
  for (const auto& item : answer) {
    if (!item.is_object()) continue;
    const auto id = item.find("id");
    if (id == item.end() || !id->is_string()) continue;
    HubModel m;
    m.id = id->get<std::string>();
    if (const auto tags = item.find("tags"); tags != item.end() && tags->is_array()) {
      for (const auto& tag : *tags) {
        if (tag.is_string()) m.tags.push_back(tag.get<std::string>());
      }
    }
    models.push_back(std::move(m));
  }
  return models;
}

}  // namespace

boost::asio::awaitable<Catalog> discover_catalog(DiscoveryParams params) {
  const HubClient client(params.hub_base_url.empty() ? hub_base_url() : params.hub_base_url);
  const KnownArchIndex index = index_known_arch(params.current_catalog);
  const auto& db = params.net_log_db;
  std::vector<CatalogEntry> entries;
  std::set<std::string, std::less<>> taken;

  for (const auto& author : params.publishers) {
    const std::string url = hub_search_url(client.base_url(), author, params.per_publisher_limit);
    HubOutcome out = co_await client.get(url, kMaxListingBytes);
    if (!out.sent) {
      log_hub_failure(db, url, out.error);
      throw Error(out.error);
    }
    // The answer began but its body broke off: the run ends here without a network-log row.
    if (!out.answer) throw Error(out.error);
    log_hub_answer(db, url, out.answer->status, out.answer->body.size());
    if (out.answer->status != 200) {
      throw Error("HF model search " + std::to_string(out.answer->status) + " for author " + author);
    }
    nlohmann::json answer;
    if (!json::nests_within_limit(out.answer->body)) throw Error("recursion limit exceeded");
    try {
      answer = nlohmann::json::parse(out.answer->body);
    } catch (const nlohmann::json::exception& e) {
      throw Error(e.what());
    }
    out.answer.reset();
    for (auto& model : hub_models(answer)) {
      auto entry = co_await probe_hub_model(db, client, std::move(model), index);
      // Ids leave out the owner, so "a/Qwen-7B-GGUF" and "b/Qwen-7B-GGUF" both become "qwen-7b"
      // and the one found first stays. The id is known only after the probe, so a duplicate still
      // costs its requests.
      if (!entry || taken.contains(entry->id)) continue;
      taken.insert(entry->id);
      entries.push_back(std::move(*entry));
    }
  }
  if (entries.empty()) throw Error(std::string(kNoUsableModels));

  Catalog result;
  result.schema_version = 1;
  result.revision = params.revision;
  result.generated_at = now_utc();
  result.entries = std::move(entries);
  result.source = "huggingface";
  result.verified_signature = std::nullopt;
  co_return result;
}

}  // namespace varno
