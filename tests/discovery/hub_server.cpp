#include "discovery/hub_server.h"

#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/temp_home.h"
#include "support/test_client.h"

namespace varno::testing {

HubServer::HubServer(std::filesystem::path root) : root_(std::move(root)) {
  platform::SpawnOptions options;
  options.program = "python3";
  options.args = {(std::filesystem::path(VARNO_TESTS_DIR) / "fixtures" / "hub_server.py").string(),
                  root_.string()};
  options.pipe_stderr = false;
  child_.emplace(platform::Child::spawn(options));
  stdout_ = child_->take_stdout();
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{stdout_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    char buf[64];
    const ssize_t n = ::read(stdout_.get(), buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  if (line.find('\n') == std::string::npos) {
    child_->kill();
    throw std::runtime_error("hub stand-in did not start");
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line));
}

HubServer::~HubServer() {
  if (child_) child_->kill();
}

std::string HubServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void HubServer::put(const std::filesystem::path& file, std::string_view body, int status) const {
  std::filesystem::create_directories(file.parent_path());
  write_file(file, std::string(body));
  const auto status_file = file.string() + ".status";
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
  write_file(root_ / "ignore_ranges", "");
}

std::vector<HubRequest> HubServer::requests() const {
  auto answer = curl_request("GET", base_url() + "/_log");
  std::vector<HubRequest> out;
  for (const auto& item : nlohmann::json::parse(answer.body)) {
    HubRequest r;
    r.path = item.at("path").get<std::string>();
    if (!item.at("range").is_null()) r.range = item.at("range").get<std::string>();
    if (!item.at("agent").is_null()) r.agent = item.at("agent").get<std::string>();
    if (item.contains("method")) r.method = item.at("method").get<std::string>();
    if (item.contains("body") && !item.at("body").is_null()) r.body = item.at("body").get<std::string>();
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace varno::testing
