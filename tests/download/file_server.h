// Test support: tests/fixtures/file_server.py run as a child process over a folder of files, on
// 127.0.0.1 at a port the OS picks; its request log (each file request's path, Range header and the
// body bytes sent so far).
// Not thread-safe; one per test or fixture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fixture_server.h"

namespace varno::testing {

struct ServedRequest {
  std::string path;  // with its query
  std::optional<std::string> range;
  std::uint64_t sent = 0;  // body bytes written to the connection when the log was read
};

class FileServer {
 public:
  // Starts the server over `root` and waits for its port. Throws when it does not come up.
  explicit FileServer(std::filesystem::path root);
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path_and_query` (which starts with '/').
  std::string url(std::string_view path_and_query) const;

  std::vector<ServedRequest> requests() const;
  void clear_requests() const;

 private:
  std::filesystem::path root_;
  FixtureServer server_;
  std::uint16_t port_ = 0;
};

// The file server script in the source tree.
std::filesystem::path file_server_script();

}  // namespace varno::testing
