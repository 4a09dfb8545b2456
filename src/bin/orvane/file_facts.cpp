/*
 * Asks the hub about one file and checks the answer before taking the checksum and size from it.
 * The request step rejects an unsuccessful status; the reader then narrows the JSON step by step,
 * with a message for each kind of failure, so a caller gets both facts or an exception.
 */
#include "orvane/file_facts.h"

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "json/reader.h"
#include "orvane/settings.h"

namespace orvane {

FileFacts read_paths_info(const std::string& body, const std::string& repo, const std::string& file) {
  const std::string name = repo + "/" + file;
  nlohmann::json answer;
  // Depth is checked on the raw text, before the parser builds a document from it.
  if (!varno::json::nests_within_limit(body)) {
    throw varno::Error("error decoding response body: recursion limit exceeded");
  }
  try {
    answer = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    throw varno::Error(std::string("error decoding response body: ") + e.what());
  }
  if (!answer.is_array() || answer.empty()) throw varno::Error(name + " not found on HF");
  // One path was asked for, so the first entry is the one read.
  const auto& item = answer.front();
  if (!item.is_object() || !item.contains("lfs")) {
    throw varno::Error(name + " is not an LFS file (no checksum)");
  }
  const auto& lfs = item["lfs"];
  if (!lfs.is_object() || !lfs.contains("oid") || !lfs["oid"].is_string()) {
    throw varno::Error("no lfs.oid for " + name);
  }
  // Unsigned integers alone pass: -1, 1.5 or a size given as text is refused, so the conversion
  // below loses nothing.
  if (!lfs.contains("size") || !lfs["size"].is_number_unsigned()) {
    throw varno::Error("no lfs.size for " + name);
  }
  return FileFacts{lfs["oid"].get<std::string>(), lfs["size"].get<std::uint64_t>()};
}

boost::asio::awaitable<FileFacts> fetch_paths_info(const HubHttp& client, const std::string& repo,
                                                   const std::string& file) {
  const std::string url = hub_url(hub_origin(), {"api/models", repo, "paths-info/main"});
  const std::string body = nlohmann::json{{"paths", nlohmann::json::array({file})}}.dump();
  const HubReply reply = co_await client.post_json(url, body);
  if (reply.status < 200 || reply.status > 299) {
    throw varno::Error("HF paths-info " + status_text(reply.status) + " for " + repo + "/" + file);
  }
  co_return read_paths_info(reply.body, repo, file);
}

}  // namespace orvane
