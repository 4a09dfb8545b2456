// An agent turn served by the real route table on a server whose idle time is short: a turn that waits
// for the user's decision far longer than that still streams to its end.
#include "support/agent_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/pending_approvals.h"
#include "app/api_routes.h"
#include "app/kept_answers.h"
#include "base/runtime.h"
#include "db/database.h"
#include "http/server.h"
#include "runtime/runtime_manager.h"
#include "runtime/standin_env.h"
#include "support/gguf_writer.h"
#include "support/temp_home.h"
#include "support/test_client.h"

namespace varno {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::curl_request;

constexpr auto kIdle = 200ms;

class AgentStream : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.start();
    rt.spawn(server.serve());
  }
  void TearDown() override {
    state.runtime->stop_llama_server();
    server.stop();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  testing::CurlResult post(const std::string& target, const std::string& body) {
    return curl_request("POST", base() + target, {"Content-Type: application/json"}, body);
  }

  testing::TempHome home;
  testing::StandinServer standin;
  Runtime rt{1, 2};
  AppState state{Database::open_file(home.path() / "varno.db"),
                 nullptr,
                 std::make_shared<RuntimeManager>(HealthTimings{50ms, 100, 100ms, 1000ms, 2, 1000ms}),
                 std::make_shared<PendingApprovals>(),
                 &rt,
                 std::make_shared<KeptAnswers>()};
  http::Server server{rt.io(), build_api_router(state),
                      http::ServerOptions{.address = "127.0.0.1", .port = 0, .idle_timeout = kIdle}};
};

TEST_F(AgentStream, ATurnThatWaitsLongerThanTheIdleTimeForItsDecisionEndsWithDone) {
  testing::TempDir models;
  testing::TempDir workspace;
  const json script = json::parse(R"([
    [{"content": "Writing."},
     {"tool_call": {"index": 0, "id": "w1", "name": "write_file",
                    "arguments": "{\"path\":\"note.txt\",\"content\":\"approved\"}"}},
     {"finish_reason": "tool_calls"}],
    [{"content": "Done."}]
  ])");
  testing::write_file(workspace.path() / "script.json", script.dump());
  standin.env.set("STANDIN_CHAT_SCRIPT", (workspace.path() / "script.json").string());
  ASSERT_NO_FATAL_FAILURE(testing::start_runtime(base(), testing::write_tools_model(models.path())));

  std::filesystem::create_directories(workspace.path() / "out");
  const json body = {{"messages", {{{"role", "user"}, {"content", "write a note"}}}},
                     {"workspace", (workspace.path() / "out").string()}};
  std::vector<std::string> types;
  testing::read_agent_stream(base(), body.dump(), [&](const json& event) {
    types.push_back(event["type"]);
    if (event["type"] == "confirm") {
      std::this_thread::sleep_for(3 * kIdle);  // the user takes a while to decide
      post("/api/tools/decision", json({{"callId", event["callId"]}, {"approved", true}}).dump());
    }
  });
  EXPECT_EQ(types,
            (std::vector<std::string>{"token", "tool_call", "confirm", "tool_result", "token", "done"}));
  EXPECT_EQ(testing::read_file(workspace.path() / "out" / "note.txt"), "approved");
}

}  // namespace
}  // namespace varno
