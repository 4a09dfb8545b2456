#include "runtime/runtime_manager.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "base/error.h"
#include "runtime/free_port.h"
#include "runtime/health_watch.h"
#include "standin_env.h"
#include "support/eventually.h"
#include "support/gguf_writer.h"
#include "support/process_watch.h"

namespace varno {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::StandinServer;

// Signal 0 delivers nothing and only checks that the pid exists. A zombie still counts as
// existing, so false for a child also means that it has been reaped.
bool process_exists(std::uint32_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

LaunchSettings settings_on(std::uint16_t port) {
  LaunchSettings s;
  s.model_path = "/nowhere/model.gguf";
  s.model_id = "org/model";
  s.quant_label = "Q4_K_M";
  s.n_gpu_layers = 33;
  s.context_length = 4096;
  s.port = port;
  return s;
}

TEST(ServerLog, KeepsTheLastTwoHundredLinesAndTailsEight) {
  RuntimeManager rt;
  // An empty log has an empty tail, without a stray newline.
  EXPECT_EQ(rt.runtime_log_tail(), "");
  for (int i = 1; i <= 3; ++i) rt.log()->append("line " + std::to_string(i));
  EXPECT_EQ(rt.runtime_log_tail(), "line 1\nline 2\nline 3");
  for (int i = 4; i <= 250; ++i) rt.log()->append("line " + std::to_string(i));
  // Asking for more lines than are held gives what there is: of 250 lines the last 200 remain, 51
  // to 250.
  const auto all = rt.log()->last(1000);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front(), "line 51");
  EXPECT_EQ(all.back(), "line 250");
  // The tail is the last eight lines, 243 to 250, joined by newlines with none at either end.
  std::string want;
  for (int i = 243; i <= 250; ++i) want += (i == 243 ? "" : "\n") + ("line " + std::to_string(i));
  EXPECT_EQ(rt.runtime_log_tail(), want);
}

// Before any start the status has no port, so no mark can match it and both must leave it alone.
TEST(RuntimeManager, StartsWithTheInitialStatusAndIgnoresMarksWithoutAPort) {
  RuntimeManager rt;
  EXPECT_EQ(rt.runtime_status_snapshot(), initial_runtime_status());
  EXPECT_EQ(rt.runtime_status_snapshot().context_length, 2048u);
  rt.mark_runtime_failed(50000, "boom");
  rt.mark_runtime_ready(50000);
  EXPECT_EQ(rt.runtime_status_snapshot(), initial_runtime_status());
}

class RuntimeWithStandin : public ::testing::Test {
 protected:
  // Declared first so that it outlives the manager, which is destroyed before it.
  StandinServer standin;
  RuntimeManager rt;
};

TEST_F(RuntimeWithStandin, StartRecordsTheRunAndMarksAreGuardedByPort) {
  const auto port = pick_free_port();
  // Taken before the start, as a lower bound for the recorded start time.
  const auto before = now_utc();
  rt.start_llama_server(settings_on(port));
  auto s = rt.runtime_status_snapshot();
  EXPECT_EQ(s.kind, RuntimeKind::starting);
  EXPECT_EQ(s.message, "waiting for /health");
  EXPECT_EQ(s.model_id, "org/model");
  EXPECT_EQ(s.quant_label, "Q4_K_M");
  EXPECT_EQ(s.port, port);
  EXPECT_EQ(s.context_length, 4096u);
  EXPECT_EQ(s.n_gpu_layers, 33);
  EXPECT_FALSE(s.supports_tools);
  // Both are optional and are dereferenced below, so the test must stop here if either is missing.
  ASSERT_TRUE(s.pid && s.started_at);
  EXPECT_GE(*s.started_at, before);
  EXPECT_TRUE(process_exists(*s.pid));

  // Marks for another port stand for a watch left over from an earlier run; the status must stay
  // equal in every field.
  rt.mark_runtime_failed(static_cast<std::uint16_t>(port + 1), "other run");
  rt.mark_runtime_ready(static_cast<std::uint16_t>(port + 1));
  EXPECT_EQ(rt.runtime_status_snapshot(), s);

  rt.mark_runtime_ready(port);
  // The expected status is a copy of the starting one, so the comparison also shows that a mark
  // changes nothing but the kind and the message.
  auto ready = s;
  ready.kind = RuntimeKind::running;
  ready.message = "ready";
  EXPECT_EQ(rt.runtime_status_snapshot(), ready);

  // A run already marked ready can still fail, and the new message replaces the old one.
  rt.mark_runtime_failed(port, "it broke");
  auto failed = s;
  failed.kind = RuntimeKind::error;
  failed.message = "it broke";
  EXPECT_EQ(rt.runtime_status_snapshot(), failed);
  rt.stop_llama_server();
}

TEST_F(RuntimeWithStandin, NewStartStopsTheOldServerAndStopResets) {
  const auto first_port = pick_free_port();
  rt.start_llama_server(settings_on(first_port));
  const auto first = rt.runtime_status_snapshot();
  standin.recorded_argv();  // the first server has written its own record
  // Removed so that the record read further down can only be the second server's.
  standin.forget_argv();

  auto second_settings = settings_on(pick_free_port());
  // One byte per value becomes q8_0 for both the key and the value cache on the command line.
  second_settings.kv_type_bytes = 1;
  // Extra arguments are filtered: --port is dropped together with its value 1, since the manager
  // sets the port itself, while --flash-attn is passed on at the end.
  second_settings.runtime_args = {"--port", "1", "--flash-attn"};
  rt.start_llama_server(second_settings);
  const auto second = rt.runtime_status_snapshot();
  // The old process is already gone when the start returns, not merely told to end.
  EXPECT_FALSE(process_exists(*first.pid));
  EXPECT_NE(second.pid, first.pid);
  EXPECT_EQ(second.port, second_settings.port);
  EXPECT_EQ(second.kind, RuntimeKind::starting);
  EXPECT_EQ(standin.recorded_argv(), (std::vector<std::string>{"-m",
                                                               "/nowhere/model.gguf",
                                                               "-ngl",
                                                               "33",
                                                               "-c",
                                                               "4096",
                                                               "--host",
                                                               "127.0.0.1",
                                                               "--port",
                                                               std::to_string(*second.port),
                                                               "--metrics",
                                                               "--cors-origins",
                                                               "varno://app",
                                                               "--cors-headers",
                                                               "Authorization, Content-Type",
                                                               "--no-webui",
                                                               "--cache-type-k",
                                                               "q8_0",
                                                               "--cache-type-v",
                                                               "q8_0",
                                                               "--flash-attn"}));

  rt.stop_llama_server();
  EXPECT_FALSE(process_exists(*second.pid));
  EXPECT_EQ(rt.runtime_status_snapshot(), stopped_runtime_status());
  // Stopping with nothing running is allowed and leaves the stopped status as it is.
  rt.stop_llama_server();
  EXPECT_EQ(rt.runtime_status_snapshot(), stopped_runtime_status());
}

// What one account's processes may read of another's: the command line (every account) and the
// environment (the owner only), both from /proc.
std::string proc_file(std::uint32_t pid, const char* name) {
  return testing::read_file(std::filesystem::path("/proc") / std::to_string(pid) / name);
}

// Each start makes its own key, hands it to the server in its environment (never on its command line,
// never in its log) and records it for the program's requests; the server refuses requests without it.
TEST_F(RuntimeWithStandin, EachStartHasAFreshKeyKnownOnlyToItsServer) {
  std::vector<std::string> keys;
  for (int run = 0; run < 2; ++run) {
    const auto port = pick_free_port();
    rt.start_llama_server(settings_on(port));
    const auto s = rt.runtime_status_snapshot();
    // 64 lower-case hexadecimal digits, which is 32 bytes.
    ASSERT_EQ(s.api_key.size(), 64u);
    EXPECT_EQ(s.api_key.find_first_not_of("0123456789abcdef"), std::string::npos);
    keys.push_back(s.api_key);
    // Comparing the whole list also shows that the variable is set just once in the server's
    // environment.
    EXPECT_EQ(testing::environment_entries(static_cast<pid_t>(*s.pid), "LLAMA_API_KEY"),
              std::vector<std::string>{"LLAMA_API_KEY=" + s.api_key});
    EXPECT_EQ(proc_file(*s.pid, "cmdline").find(s.api_key), std::string::npos);

    const std::string health = "http://127.0.0.1:" + std::to_string(port) + "/health";
    // The right key must work first; only then does a failed check below mean a refusal and not a
    // server still coming up.
    ASSERT_TRUE(eventually([&] { return check_health_once(health, s.api_key, 500ms).healthy; }));
    EXPECT_FALSE(check_health_once(health, "", 500ms).healthy);
    EXPECT_FALSE(check_health_once(health, std::string(64, '0'), 500ms).healthy);
    for (const auto& line : rt.log()->last(200)) EXPECT_EQ(line.find(s.api_key), std::string::npos) << line;
  }
  // The second start replaced a running server, and even so the key was not reused.
  EXPECT_NE(keys[0], keys[1]);
  rt.stop_llama_server();
  // Stopping clears the key from the status, so no later request can pick up that of a dead
  // server.
  EXPECT_EQ(rt.runtime_status_snapshot().api_key, "");
}

TEST_F(RuntimeWithStandin, FailedSpawnLeavesNoDeadServerInTheStatus) {
  // Nothing running: the status stays as it was.
  standin.env.set("VARNO_LLAMA_SERVER", (standin.dir.path() / "missing" / "llama-server").string());
  try {
    rt.start_llama_server(settings_on(pick_free_port()));
    FAIL() << "start did not fail";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "failed to start llama-server: No such file or directory");
  }
  // The failed start had no server to stop, so the initial status must not turn into starting or
  // stopped.
  EXPECT_EQ(rt.runtime_status_snapshot(), initial_runtime_status());

  // A running server is stopped first; the failure then shows it stopped, and the log keeps its lines.
  standin.env.set("VARNO_LLAMA_SERVER", testing::standin_program().string());
  rt.start_llama_server(settings_on(pick_free_port()));
  const auto old_pid = *rt.runtime_status_snapshot().pid;
  // Waits for a first line, as otherwise the last check of the test would have nothing to find.
  ASSERT_TRUE(eventually([&] { return rt.log()->size() > 0; }));
  standin.env.set("VARNO_LLAMA_SERVER", (standin.dir.path() / "missing" / "llama-server").string());
  // The old server is stopped before the spawn is tried, so a failure leaves neither the old one
  // nor a new one.
  EXPECT_THROW(rt.start_llama_server(settings_on(pick_free_port())), Error);
  EXPECT_FALSE(process_exists(old_pid));
  EXPECT_EQ(rt.runtime_status_snapshot(), stopped_runtime_status());
  EXPECT_GT(rt.log()->size(), 0u);
}

TEST_F(RuntimeWithStandin, OutputLinesReachTheLogCleaned) {
  standin.env.set("STANDIN_NOISE", "lines=2,crlf,long,binary");
  rt.start_llama_server(settings_on(pick_free_port()));
  // Compares whole lines, so a cut line or a leftover character at its end would not be found.
  auto has = [&](const std::string& line) {
    for (const auto& l : rt.log()->last(ServerLog::kMaxLines)) {
      if (l == line) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually([&] { return has("stand-in stderr line 1") && has("stand-in stdout line 1"); }));
  // A line of 10000 characters arrives in one piece, neither split nor shortened.
  EXPECT_TRUE(eventually([&] { return has(std::string(10000, 'L')); }));
  // Bytes that are not valid UTF-8 become U+FFFD, written EF BF BD, here three of them; the text
  // around them is kept.
  EXPECT_TRUE(eventually([&] { return has("bad bytes \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end"); }));
  rt.stop_llama_server();

  // A new start clears the log; many lines keep only the last 200.
  standin.env.set("STANDIN_NOISE", "lines=150");
  rt.start_llama_server(settings_on(pick_free_port()));
  // Both streams feed the same log, and together they write more than it holds. Waiting for the
  // late line of each shows that the writing is nearly over before the size is checked.
  EXPECT_TRUE(eventually([&] { return has("stand-in stderr line 149") && has("stand-in stdout line 149"); }));
  // The long line came from the previous run, whose output must not show up in this one.
  EXPECT_FALSE(has(std::string(10000, 'L')));
  EXPECT_EQ(rt.log()->size(), ServerLog::kMaxLines);
  rt.stop_llama_server();
}

// The real server the build put beside the program, with its Vulkan backend, on the tests' software
// Vulkan device (lavapipe, which the server lists only when GGML_VK_VISIBLE_DEVICES names it): what the
// server says of the layers it offloaded stays in the log the program keeps of it.
TEST(RuntimeWithBundledServer, TheOffloadedLayersLineReachesTheLog) {
  const std::filesystem::path server = VARNO_BUNDLED_SERVER;
  // The test needs the server, its backend library and the software device's driver file; if any
  // is absent it is skipped and does not fail.
  if (!std::filesystem::exists(server) ||
      !std::filesystem::exists(server.parent_path() / "libggml-vulkan.so") ||
      !std::filesystem::exists("/usr/share/vulkan/icd.d/lvp_icd.x86_64.json")) {
    GTEST_SKIP() << "no bundled server with its Vulkan backend, or no lavapipe";
  }
  testing::TempDir dir;
  testing::write_tiny_llama_model(dir.path() / "tiny.gguf", false);
  testing::TestEnv env;
  env.set("VARNO_LLAMA_SERVER", server.string());
  env.set("GGML_VK_VISIBLE_DEVICES", "0");
  RuntimeManager rt;
  auto settings = settings_on(pick_free_port());
  settings.model_path = (dir.path() / "tiny.gguf").string();
  // More layers than the tiny model has, which asks for all of them: the server then reports 3 of
  // 3.
  settings.n_gpu_layers = 99;
  settings.runtime_args = {"-t", "1"};
  rt.start_llama_server(settings);
  const auto has = [&](const std::string& text) {
    for (const auto& l : rt.log()->last(ServerLog::kMaxLines)) {
      // Looks for part of a line, because the server puts other text around the words sought.
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  };
  // Lavapipe compiles the server's pipelines at its first load: up to a minute.
  EXPECT_TRUE(eventually([&] { return has("offloaded 3/3 layers to GPU"); }, 60s));
  // Needed here as well, since this test has no fixture and the manager would leave the real
  // server running.
  rt.stop_llama_server();
}

}  // namespace
}  // namespace varno
