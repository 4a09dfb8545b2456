// Agent turns served by the real route table: a turn that waits for the user's decision far longer than
// the server's idle time still streams to its end, and a turn whose client has gone ends and gives back
// what it held.
#include "support/agent_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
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
#include "support/process_watch.h"
#include "support/temp_home.h"
#include "support/test_client.h"

namespace varno {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::curl_request;
using testing::eventually;

constexpr auto kIdle = 200ms;

class AgentStream : public ::testing::Test {
 protected:
  explicit AgentStream(std::chrono::milliseconds idle = kIdle)
      : server{rt.io(), build_api_router(state),
               http::ServerOptions{.address = "127.0.0.1", .port = 0, .idle_timeout = idle}} {}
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
  http::Server server;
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

// The program's own server idle time (a minute): here only the client's leaving ends its stream.
class AgentStreamClientGone : public AgentStream {
 protected:
  AgentStreamClientGone() : AgentStream(http::ServerOptions{}.idle_timeout) {}
};

// The connections to the inference server at `port` that hold data nobody has read: on the program's
// side (received, unread) or on the server's (sent, not yet taken).
std::size_t connections_with_unread_data(std::uint16_t port) {
  std::set<std::uint16_t> program_ends;
  for (const auto& s : testing::tcp_sockets()) {
    if (s.remote_port == port && s.receive_queue > 0) program_ends.insert(s.local_port);
    if (s.local_port == port && s.send_queue > 0) program_ends.insert(s.remote_port);
  }
  return program_ends.size();
}

std::size_t open_descriptors() {
  return testing::open_fd_targets(::getpid()).size();
}

// The count once it has held for a while: a turn that has read its answer through still opens the
// connection it keeps ready for the next exchange, and gives its clients back, a moment later.
std::size_t settled_descriptors() {
  std::size_t before = open_descriptors();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(250ms);
    const std::size_t now = open_descriptors();
    if (now == before) break;
    before = now;
  }
  return before;
}

// Clients that read nothing of a long answer and then leave (a reset, as their unread data makes it):
// their turns, held up on the full event channel, end once the answer is read through, and hold no
// connection with unread data to the inference server nor any descriptor after.
TEST_F(AgentStreamClientGone, ATurnWhoseClientStopsReadingAndLeavesEnds) {
  // Four turns a wave: the program keeps up to four idle clients of the inference server, so every wave
  // leaves the same ones kept, in whatever order its turns end.
  constexpr int kWaves = 2, kClients = 4;
  testing::TempDir models;
  testing::TempDir scripts;
  // Each turn answers 2 MB in 2 KB pieces: far more than the sockets, the channel and the client take.
  json turn = json::array();
  for (int i = 0; i < 1000; ++i) turn.push_back({{"content", std::string(2000, 'x')}});
  json script = json::array();
  for (int i = 0; i < kWaves * kClients; ++i) script.push_back(turn);
  testing::write_file(scripts.path() / "script.json", script.dump());
  standin.env.set("STANDIN_CHAT_SCRIPT", (scripts.path() / "script.json").string());
  ASSERT_NO_FATAL_FAILURE(testing::start_runtime(base(), testing::write_tools_model(models.path())));
  const auto port = static_cast<std::uint16_t>(
      json::parse(curl_request("GET", base() + "/api/runtime/status").body)["data"]["port"].get<int>());

  const std::string body =
      json({{"messages", {{{"role", "user"}, {"content", "say a lot"}}}}, {"autoApprove", true}}).dump();
  std::vector<std::size_t> descriptors_after;
  for (int wave = 0; wave < kWaves; ++wave) {
    SCOPED_TRACE(wave);
    std::vector<std::unique_ptr<testing::RawClient>> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.push_back(std::make_unique<testing::RawClient>(server.port(), 4096));
      ASSERT_TRUE(clients.back()->send(
          testing::raw_request("POST", "/api/chat/agent", {"Content-Type: application/json"}, body)));
    }
    // Every turn is held up with the rest of its answer unread.
    ASSERT_TRUE(eventually([&] { return connections_with_unread_data(port) >= kClients; }, 10s));
    clients.clear();
    EXPECT_TRUE(eventually([&] { return connections_with_unread_data(port) == 0; }, 5s))
        << connections_with_unread_data(port) << " connections with unread data";
    if (wave == 0) {
      descriptors_after.push_back(settled_descriptors());
    } else {
      EXPECT_TRUE(eventually([&] { return open_descriptors() <= descriptors_after[0]; }, 5s))
          << open_descriptors() << " descriptors against " << descriptors_after[0];
    }
  }
}

}  // namespace
}  // namespace varno
