// A local test server from tests/fixtures (a Python program that prints its port on its first line),
// started as a child process on 127.0.0.1 and killed when this object goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace varno::testing {

// The path of a fixture program in the source tree, e.g. fixture_script("file_server.py").
std::filesystem::path fixture_script(std::string_view name);

// Writes documents of tests/fixtures/hostile_pdfs.py (all of them, or the names given, e.g.
// "million_q.pdf") into `folder`. Throws when the script fails.
void write_hostile_pdfs(const std::filesystem::path& folder, const std::vector<std::string>& names = {});

class FixtureServer {
 public:
  // Starts `python3 <script> <args...>` and waits up to 10 s for its port. Throws when it does not
  // come up.
  FixtureServer(std::string_view script, std::vector<std::string> args);
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  std::optional<platform::Child> child_;
  platform::UniqueFd stdout_;
  std::uint16_t port_ = 0;
};

}  // namespace varno::testing
