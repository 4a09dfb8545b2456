// The inference-server stand-in as a real child process on a free port, answering chat completions
// from a script file to requests that carry its key; its request log records every body the agent
// posted.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/line_reader.h"
#include "platform/process.h"
#include "support/temp_home.h"

namespace varno::testing {

class ChatStandin {
 public:
  explicit ChatStandin(const nlohmann::json& script) {
    write_file(dir.path() / "script.json", script.dump());
    platform::SpawnOptions options;
    options.program = VARNO_STANDIN_DIR "/llama_server_standin.py";
    options.args = {"--host", "127.0.0.1", "--port", "0", "--api-key", kKey};
    options.pipe_stderr = false;
    options.extra_env = {"STANDIN_CHAT_SCRIPT=" + (dir.path() / "script.json").string(),
                         "STANDIN_REQUEST_LOG=" + log_path().string(), "STANDIN_HEALTHY_AFTER_MS=0"};
    child_.emplace(platform::Child::spawn(options));
    reader_.emplace(child_->take_stdout(), [this](std::string line) {
      std::smatch m;
      if (std::regex_search(line, m, std::regex("listening on http://127\\.0\\.0\\.1:(\\d+)"))) {
        std::lock_guard lock(mu_);
        port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
        cv_.notify_all();
      }
    });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return port_ != 0; });
  }
  ~ChatStandin() {
    child_->kill();
    reader_->join();
  }

  std::uint16_t port() const { return port_; }
  // The key every request must carry ("Authorization: Bearer ...").
  static constexpr const char* kKey = "standin-key-0123456789";
  std::string key() const { return kKey; }
  std::filesystem::path log_path() const { return dir.path() / "requests.log"; }

  // The parsed bodies of the chat requests, in order.
  std::vector<nlohmann::json> chat_requests() const {
    std::vector<nlohmann::json> out;
    if (!std::filesystem::exists(log_path())) return out;
    std::istringstream in(read_file(log_path()));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto entry = nlohmann::json::parse(line);
      out.push_back(entry["body"]);
    }
    return out;
  }

  TempDir dir;

 private:
  std::optional<platform::Child> child_;
  std::optional<platform::LineReader> reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint16_t port_ = 0;
};

}  // namespace varno::testing
