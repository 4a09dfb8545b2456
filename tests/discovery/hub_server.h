// Test support: tests/fixtures/hub_server.py, a stand-in model hub answering from a folder of files,
// run as a child process on 127.0.0.1 at a port the OS picks; helpers that lay out its answers and
// read its request log. Not thread-safe; one per test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fixture_server.h"

namespace varno::testing {

struct HubRequest {
  std::string path;  // with its query
  std::optional<std::string> range;
  std::string agent;
  std::string method = "GET";
  std::optional<std::string> body;  // of a POST
};

class HubServer {
 public:
  // Starts the stand-in over `root`. Throws when it does not come up.
  explicit HubServer(std::filesystem::path root);
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // The search answer for `author`, a repository's file listing, and a file of a repository.
  void set_search(std::string_view author, std::string_view body, int status = 200) const;
  void set_tree(std::string_view repo_id, std::string_view body, int status = 200) const;
  void set_file(std::string_view repo_id, std::string_view path, std::string_view bytes) const;
  void ignore_ranges() const;
  // The paths-info answer (POST /api/models/<repo>/paths-info/main) of a repository.
  void set_paths_info(std::string_view repo_id, std::string_view body, int status = 200) const;

  std::vector<HubRequest> requests() const;

 private:
  void put(const std::filesystem::path& file, std::string_view body, int status) const;

  std::filesystem::path root_;
  FixtureServer server_;
  std::uint16_t port_ = 0;
};

}  // namespace varno::testing
