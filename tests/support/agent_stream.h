// The agent's routes as a client drives them, for the tests that run a turn over HTTP (against the
// program or the route table on a server of their own): a model started on the stand-in through the
// API, and the event stream read event by event as it comes. Header only; `base` is "http://host:port".
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/eventually.h"
#include "support/test_client.h"

namespace varno::testing {

// Starts `model` (a tools model under the id "org/model") through POST /api/runtime/start and waits until
// the runtime says "running". Fails the test otherwise.
inline void start_runtime(const std::string& base, const std::filesystem::path& model) {
  const auto started = curl_request("POST", base + "/api/runtime/start", {"Content-Type: application/json"},
                                    R"({"modelPath":")" + model.string() +
                                        R"(","modelId":"org/model","quantLabel":"Q4_K_M",)"
                                        R"("nGpuLayers":0,"contextLength":4096})");
  ASSERT_EQ(started.status, 200) << started.body;
  std::string status;
  ASSERT_TRUE(eventually(
      [&] {
        status = curl_request("GET", base + "/api/runtime/status").body;
        return nlohmann::json::parse(status)["data"]["kind"] == "running";
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50)))
      << status;
}

struct AgentStreamRead {
  long status = 0;
  std::string body;
  std::vector<nlohmann::json> events;
};

// POST /api/chat/agent with `body`, calling `on_event` for each event as it arrives; the stream must
// come whole.
inline AgentStreamRead read_agent_stream(const std::string& base, const std::string& body,
                                         const std::function<void(const nlohmann::json&)>& on_event) {
  AgentStreamRead out;
  std::string pending;
  const auto answer = curl_stream(
      base + "/api/chat/agent", {"Content-Type: application/json"}, body, [&](std::string_view data) {
        out.body += data;
        pending += data;
        for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
          std::string frame = pending.substr(0, end);
          pending.erase(0, end + 2);
          if (frame.rfind("data: ", 0) != 0) continue;
          out.events.push_back(nlohmann::json::parse(frame.substr(6)));
          on_event(out.events.back());
        }
      });
  EXPECT_EQ(answer.error, "");
  out.status = answer.status;
  return out;
}

}  // namespace varno::testing
