#include "discovery/hub_server.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/temp_home.h"
#include "support/test_client.h"

namespace varno::testing {

// Members are initialised in the order of their declaration: `root_` must be filled before the
// server gets it as its argument, and the server must be up before its port is read.
HubServer::HubServer(std::filesystem::path root)
    : root_(std::move(root)), server_("hub_server.py", {root_.string()}), port_(server_.port()) {}

std::string HubServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void HubServer::put(const std::filesystem::path& file, std::string_view body, int status) const {
  // Repository ids and file paths contain slashes, so "a/M" needs a folder "a" below "tree".
  std::filesystem::create_directories(file.parent_path());
  write_file(file, std::string(body));
  const auto status_file = file.string() + ".status";
  // A status other than 200 lives in a side file next to the body. Setting 200 removes it, or an
  // earlier failure would stick to the new answer; removing a file that is not there is no error.
  if (status != 200) {
    write_file(status_file, std::to_string(status));
  } else {
    std::filesystem::remove(status_file);
  }
}

void HubServer::set_search(std::string_view author, std::string_view body, int status) const {
  put(root_ / "search" / (std::string(author) + ".json"), body, status);
}

void HubServer::set_tree(std::string_view repo_id, std::string_view body, int status) const {
  put(root_ / "tree" / (std::string(repo_id) + ".json"), body, status);
}

void HubServer::set_file(std::string_view repo_id, std::string_view path, std::string_view bytes) const {
  put(root_ / "files" / std::string(repo_id) / std::string(path), bytes, 200);
}

void HubServer::set_paths_info(std::string_view repo_id, std::string_view body, int status) const {
  put(root_ / "paths_info" / (std::string(repo_id) + ".json"), body, status);
}

void HubServer::ignore_ranges() const {
  // The empty file is a switch, and nothing here takes it away again.
  write_file(root_ / "ignore_ranges", "");
}

std::vector<HubRequest> HubServer::requests() const {
  auto answer = curl_request("GET", base_url() + "/_log");
  std::vector<HubRequest> out;
  for (const auto& item : nlohmann::json::parse(answer.body)) {
    HubRequest r;
    r.path = item.at("path").get<std::string>();
    // A null range or agent leaves the default in place: nullopt for the range, an empty string
    // for the agent.
    if (!item.at("range").is_null()) r.range = item.at("range").get<std::string>();
    if (!item.at("agent").is_null()) r.agent = item.at("agent").get<std::string>();
    // Entries without a method keep the struct's "GET".
    if (item.contains("method")) r.method = item.at("method").get<std::string>();
    if (item.contains("body") && !item.at("body").is_null()) r.body = item.at("body").get<std::string>();
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace varno::testing
