#include "download/file_server.h"

#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/test_client.h"

namespace varno::testing {

std::filesystem::path file_server_script() {
  return std::filesystem::path(VARNO_TESTS_DIR) / "fixtures" / "file_server.py";
}

FileServer::FileServer(std::filesystem::path root) : root_(std::move(root)) {
  platform::SpawnOptions options;
  options.program = "python3";
  options.args = {file_server_script().string(), root_.string()};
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
    throw std::runtime_error("file server did not start");
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line));
}

FileServer::~FileServer() {
  if (child_) child_->kill();
}

std::string FileServer::url(std::string_view path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
}

std::vector<ServedRequest> FileServer::requests() const {
  auto answer = curl_request("GET", url("/_log"));
  std::vector<ServedRequest> out;
  for (const auto& item : nlohmann::json::parse(answer.body)) {
    ServedRequest r;
    r.path = item.at("path").get<std::string>();
    if (!item.at("range").is_null()) r.range = item.at("range").get<std::string>();
    out.push_back(std::move(r));
  }
  return out;
}

void FileServer::clear_requests() const {
  curl_request("GET", url("/_clear"));
}

}  // namespace varno::testing
