/*
 * Runs the Python file server as a child process and talks to it over HTTP on the loopback
 * address; the request log lives in the child, so reading or clearing it is a request too.
 */
#include "download/file_server.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/test_client.h"

namespace varno::testing {

std::filesystem::path file_server_script() {
  return fixture_script("file_server.py");
}

// Members are initialised in the order of their declaration, which must stay: server_ needs root_,
// and port_ needs server_.
FileServer::FileServer(std::filesystem::path root)
    : root_(std::move(root)), server_("file_server.py", {root_.string()}), port_(server_.port()) {}

std::string FileServer::url(std::string_view path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
}

std::vector<ServedRequest> FileServer::requests() const {
  auto answer = curl_request("GET", url("/_log"));
  std::vector<ServedRequest> out;
  for (const auto& item : nlohmann::json::parse(answer.body)) {
    ServedRequest r;
    r.path = item.at("path").get<std::string>();
    // A null range means the request had no Range header, and stays nullopt.
    if (!item.at("range").is_null()) r.range = item.at("range").get<std::string>();
    r.sent = item.at("sent").get<std::uint64_t>();
    out.push_back(std::move(r));
  }
  return out;
}

void FileServer::clear_requests() const {
  curl_request("GET", url("/_clear"));
}

}  // namespace varno::testing
