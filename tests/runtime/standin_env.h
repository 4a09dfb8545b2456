// Test support for runtime tests: environment variables set for one test and restored after it, and
// the stand-in inference server named through VARNO_LLAMA_SERVER with its argument vector recorded.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/temp_home.h"

namespace varno::testing {

class TestEnv {
 public:
  TestEnv() = default;
  ~TestEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline std::filesystem::path standin_program() {
  return std::filesystem::path(VARNO_STANDIN_DIR) / "llama_server_standin.py";
}

// VARNO_LLAMA_SERVER pointing at the stand-in, which records its argv in a file of a temporary folder.
class StandinServer {
 public:
  StandinServer() {
    env.set("VARNO_LLAMA_SERVER", standin_program().string());
    env.set("STANDIN_ARGV_FILE", argv_file().string());
    env.set("STANDIN_HEALTHY_AFTER_MS", "0");
  }

  std::filesystem::path argv_file() const { return dir.path() / "argv.json"; }

  // The argument vector the last started stand-in recorded; waits briefly for it to appear.
  std::vector<std::string> recorded_argv() const {
    eventually([this] { return std::filesystem::exists(argv_file()); }, std::chrono::seconds(4),
               std::chrono::milliseconds(20));
    return nlohmann::json::parse(read_file(argv_file())).get<std::vector<std::string>>();
  }
  void forget_argv() const { std::filesystem::remove(argv_file()); }

  TempDir dir;
  TestEnv env;
};

}  // namespace varno::testing
