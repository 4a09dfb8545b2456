/*
 * Builds one catalog entry from the command's operands and two hub lookups, then prints it. The
 * size and checksum are fetched first, so a failure there avoids the larger header download.
 * Unlike the manifest run, it neither writes a catalog file nor signs anything.
 */
#include <iostream>
#include <nlohmann/json.hpp>

#include "orvane/file_facts.h"
#include "orvane/header_probe.h"
#include "orvane/hub_io.h"
#include "orvane/modes.h"
#include "orvane/settings.h"

namespace orvane {

boost::asio::awaitable<void> run_one(std::string repo, std::string id, std::string family, std::string params,
                                     std::string license, std::string file) {
  const HubHttp client;
  const FileFacts facts = co_await fetch_paths_info(client, repo, file);
  nlohmann::json arch = co_await probe_gguf_header(client, repo, file);

  nlohmann::json quant = nlohmann::json::object();
  quant["bytes"] = facts.bytes;
  quant["label"] = label_from_file(file);
  quant["runtimeArgs"] = nlohmann::json::array();
  quant["sha256"] = facts.sha256;
  quant["source"] = hub_origin() + "/" + repo + "/resolve/main/" + file;

  nlohmann::json entry = nlohmann::json::object();
  entry["arch"] = std::move(arch);
  // Neither the operands nor the header supply these flags, so the printed entry has all three
  // false.
  entry["capabilities"] = {{"reasoning", false}, {"tools", false}, {"vision", false}};
  entry["family"] = family;
  entry["id"] = id;
  entry["license"] = license;
  entry["params"] = params;
  entry["quants"] = nlohmann::json::array({std::move(quant)});

  const std::string text = entry.dump(2) + "\n";  // built whole first: a failure prints nothing
  std::cout << text << std::flush;
}

}  // namespace orvane
