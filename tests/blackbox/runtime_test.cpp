// The runtime routes as a client sees them: the real program on a temporary $HOME, starting the
// stand-in inference server (named through VARNO_LLAMA_SERVER) as its child, with shortened health
// timings.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "catalog/store.h"
#include "db/database.h"
#include "fakes/fake_gpu_tools.h"
#include "runtime/standin_env.h"
#include "support/gguf_writer.h"
#include "support/process_watch.h"
#include "support/test_client.h"
#include "support/varno_process.h"

namespace varno::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kBase = VarnoProcess::base_url();
// first wait, attempts, pause, period, misses, limit (ms): a timeout after at least 100 + 20 x 100 ms.
const std::string kTimings = "VARNO_TEST_HEALTH_TIMINGS=100,20,100,200,2,1000";
constexpr auto kTimeoutAtLeast = 100ms + 20 * 100ms;

json call(const std::string& method, const std::string& target, const std::string& body = {},
          long expected_status = 200) {
  std::vector<std::string> headers;
  if (!body.empty()) headers.push_back("Content-Type: application/json");
  const auto r = curl_request(method, kBase + target, headers, body);
  EXPECT_EQ(r.status, expected_status) << method << " " << target << ": " << r.body;
  return expected_status == 200 || expected_status == 500 ? json::parse(r.body) : json(r.body);
}

json status() {
  return call("GET", "/api/runtime/status")["data"];
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return done();
}

json wait_for_kind(const std::string& kind) {
  json s;
  EXPECT_TRUE(eventually([&] { return (s = status())["kind"] == kind; })) << s.dump();
  return s;
}

// The socket inode of the API's listener (127.0.0.1:9518, LISTEN) from /proc/net/tcp.
std::string api_listener_inode() {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (local == "0100007F:252E" && state == "0A") return inode;
  }
  return {};
}

std::vector<std::string> open_fd_targets(pid_t pid) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    out.push_back(std::filesystem::read_symlink(e.path(), ec).string());
  }
  return out;
}

std::string start_body(const std::string& model_path, const std::string& extra = {}, int n_gpu_layers = 33) {
  return R"({"modelPath":")" + model_path + R"(","modelId":"org/model","quantLabel":"Q4_K_M","nGpuLayers":)" +
         std::to_string(n_gpu_layers) + R"(,"contextLength":4096)" + extra + "}";
}

std::vector<std::string> base_argv(const std::string& model, const std::string& ngl, const std::string& ctx,
                                   const json& status) {
  return {"-m",       model,    "-ngl",      ngl,      "-c",
          ctx,        "--host", "127.0.0.1", "--port", std::to_string(status["port"].get<int>()),
          "--metrics"};
}

TEST(RuntimeApi, StartWatchAndStop) {
  StandinServer standin;
  VarnoProcess server({kTimings});
  EXPECT_EQ(curl_request("GET", kBase + "/api/runtime/status").body,
            R"({"ok":true,"data":{"kind":"stopped","modelId":null,"quantLabel":null,"pid":null,"port":null,)"
            R"("contextLength":2048,"nGpuLayers":0,"startedAt":null,"message":null,"supportsTools":false},)"
            R"("error":null})");

  const auto started = call("POST", "/api/runtime/start", start_body("/nowhere/model.gguf"))["data"];
  EXPECT_EQ(started["kind"], "starting");
  EXPECT_EQ(started["message"], "waiting for /health");
  EXPECT_EQ(started["modelId"], "org/model");
  EXPECT_EQ(started["contextLength"], 4096);
  EXPECT_EQ(started["nGpuLayers"], 33);
  EXPECT_EQ(started["supportsTools"], false);
  ASSERT_TRUE(started["pid"].is_number() && started["port"].is_number());
  EXPECT_EQ(standin.recorded_argv(), base_argv("/nowhere/model.gguf", "33", "4096", started));

  auto running = wait_for_kind("running");
  EXPECT_EQ(running["message"], "ready");
  EXPECT_EQ(running["pid"], started["pid"]);
  EXPECT_EQ(running["startedAt"], started["startedAt"]);

  // The child holds no descriptor of the program's own, the API's listening socket above all.
  const pid_t pid = started["pid"].get<pid_t>();
  const auto inode = api_listener_inode();
  ASSERT_FALSE(inode.empty());
  for (const auto& target : open_fd_targets(pid)) EXPECT_NE(target, "socket:[" + inode + "]");

  const auto stopped = call("POST", "/api/runtime/stop");
  EXPECT_EQ(stopped["data"], json::parse(R"({"kind":"stopped","modelId":null,"quantLabel":null,"pid":null,)"
                                         R"("port":null,"contextLength":0,"nGpuLayers":0,"startedAt":null,)"
                                         R"("message":null,"supportsTools":false})"));
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(call("POST", "/api/runtime/stop"), stopped);
  std::this_thread::sleep_for(500ms);  // the old watch's next check sees the cleared port
  EXPECT_EQ(status(), stopped["data"]);

  const auto refused =
      call("POST", "/api/runtime/benchmark", R"({"modelId":"m","quantLabel":"q","contextLength":1})", 500);
  EXPECT_EQ(refused["error"],
            "no model is running — load a model first (HW-5 benchmark needs a live runtime)");
}

TEST(RuntimeApi, TheServerNeverOutlivesTheProgram) {
  // A normal end (SIGTERM without a window) stops the server as POST /api/runtime/stop does; a SIGKILL
  // of the program, which can clean nothing up, ends it too.
  for (bool normal : {true, false}) {
    SCOPED_TRACE(normal ? "normal exit" : "SIGKILL");
    StandinServer standin;
    VarnoProcess server;
    const auto started = call("POST", "/api/runtime/start", start_body("/nowhere/model.gguf"))["data"];
    ASSERT_TRUE(started["pid"].is_number());
    const pid_t pid = started["pid"].get<pid_t>();
    ASSERT_TRUE(process_alive(pid));
    if (normal) {
      EXPECT_EQ(server.terminate(), 0);
      EXPECT_FALSE(process_alive(pid)) << "stopped before the program ended";
    } else {
      server.kill_hard();
      EXPECT_TRUE(wait_process_gone(pid, 5s));
    }
  }
}

TEST(RuntimeApi, ArgumentsToolsAndFailedBenchmark) {
  StandinServer standin;
  TempDir models;
  const auto model = models.path() / "tools.gguf";
  GgufWriter()
      .kv("general.architecture", gguf_string("llama"))
      .kv("tokenizer.chat_template", gguf_string("{% for t in TOOLS %}{% endfor %}"))
      .write(model);
  VarnoProcess server({kTimings, "STANDIN_COMPLETION_STATUS=500"});

  const auto started =
      call("POST", "/api/runtime/start",
           start_body(model.string(),
                      R"(,"kvTypeBytes":1,"runtimeArgs":["-c","1","--flash-attn","--hf-repo","a/b","-t=4"])",
                      -1))["data"];
  EXPECT_EQ(started["nGpuLayers"], -1);
  EXPECT_EQ(started["supportsTools"], true);
  auto want = base_argv(model.string(), "-1", "4096", started);
  want.insert(want.end(),
              {"--cache-type-k", "q8_0", "--cache-type-v", "q8_0", "--flash-attn", "-t=4", "--jinja"});
  EXPECT_EQ(standin.recorded_argv(), want);
  wait_for_kind("running");

  // A body the reader refuses stops nothing.
  const auto before = status();
  call("POST", "/api/runtime/start", R"({"modelPath":"x","quantLabel":"q","nGpuLayers":1,"contextLength":1})",
       422);
  EXPECT_EQ(status(), before);

  // The server answers the measured request with an error status: no run of zeros.
  const auto failed =
      call("POST", "/api/runtime/benchmark", R"({"modelId":"m","quantLabel":"q","contextLength":1})", 500);
  EXPECT_EQ(failed["error"], "benchmark request to llama-server failed");
  call("POST", "/api/runtime/stop");
}

TEST(RuntimeApi, NeverHealthyEndsInErrorWithTheLogTail) {
  StandinServer standin;
  VarnoProcess server({kTimings, "STANDIN_MODE=never-healthy"});
  const auto began = std::chrono::steady_clock::now();
  const auto started = call("POST", "/api/runtime/start", start_body("/nowhere/model.gguf"))["data"];
  const auto failed = wait_for_kind("error");
  EXPECT_GE(std::chrono::steady_clock::now() - began, kTimeoutAtLeast);
  const std::string message = failed["message"];
  EXPECT_EQ(message.rfind("health check timeout. llama-server log tail:\n", 0), 0u) << message;
  EXPECT_NE(message.find("GET /health"), std::string::npos) << message;
  EXPECT_EQ(failed["pid"], started["pid"]);
  EXPECT_EQ(failed["port"], started["port"]);
  EXPECT_TRUE(process_alive(started["pid"].get<pid_t>()));  // the watch never touches the process
  call("POST", "/api/runtime/stop");
}

TEST(RuntimeApi, ServerThatDiesIsNoticed) {
  StandinServer standin;
  VarnoProcess server({kTimings, "STANDIN_MODE=die-after", "STANDIN_DIE_AFTER_MS=1500"});
  call("POST", "/api/runtime/start", start_body("/nowhere/model.gguf"));
  wait_for_kind("running");
  const auto failed = wait_for_kind("error");
  const std::string message = failed["message"];
  EXPECT_EQ(message.rfind("llama-server exited unexpectedly. log tail:\n", 0), 0u) << message;
  EXPECT_NE(message.find("stand-in: dying as asked"), std::string::npos) << message;
  call("POST", "/api/runtime/stop");
}


// The program's home before it starts: installed models in its database and a discovery cache whose
// entries carry a minimum runtime version and extra arguments.
void prepare_home(const std::filesystem::path& home) {
  const auto models = home / "models";
  std::filesystem::create_directories(models);
  std::filesystem::create_directories(home / ".varno");
  auto db = Database::open_file(home / ".varno" / "varno.db");
  auto install = [&](const std::string& id, const std::string& model_id, const std::string& arch, bool huge) {
    const auto path = models / (id + ".gguf");
    write_small_model(path, arch, huge);
    InstalledModel m;
    m.id = id;
    m.model_id = model_id;
    m.quant_label = "Q4_K_M";
    m.path = path.string();
    m.installed_at = now_utc();
    db->upsert_installed(m);
  };
  install("tiny", "tiny-model", "llama", false);
  install("moe", "tiny-model", "qwen3moe", false);
  install("big", "tiny-model", "llama", true);
  install("newer", "newer-model", "llama", false);

  TestEnv env;
  env.set("HOME", home.string());
  Catalog c = load_catalog();
  CatalogEntry e = c.entries.front();
  e.id = "tiny-model";
  e.arch.runtime_min_version = "b4000";
  e.quants.front().label = "Q4_K_M";
  e.quants.front().runtime_args = {"--flash-attn", "--port", "1"};
  c.entries.push_back(e);
  e.id = "newer-model";
  e.arch.runtime_min_version = "b9999";
  c.entries.push_back(e);
  c.revision += 1;
  write_discovered_cache(c);
}

TEST(RuntimeApi, LoadInstalledModel) {
  StandinServer standin;
  FakeNvml nvml(one_gpu_fixture());
  TempDir home;
  prepare_home(home.path());
  VarnoProcess server({kTimings, "VARNO_NVML_LIBRARY=" + FakeNvml::library(), "VARNO_RUNTIME_VERSION=b4001"},
                      home.path());

  const auto started = call("POST", "/api/runtime/load/tiny?ctx=8192&kvTypeBytes=1")["data"];
  EXPECT_EQ(started["kind"], "starting");
  EXPECT_EQ(started["modelId"], "tiny-model");
  EXPECT_EQ(started["contextLength"], 8192);
  EXPECT_EQ(started["nGpuLayers"], 2);  // fits the GPU fully: both blocks
  auto want = base_argv((home.path() / "models" / "tiny.gguf").string(), "2", "8192", started);
  want.insert(want.end(), {"--cache-type-k", "q8_0", "--cache-type-v", "q8_0", "--flash-attn"});
  EXPECT_EQ(standin.recorded_argv(), want);
  const auto running = wait_for_kind("running");

  // Refusals leave the running server and its status alone.
  struct Case {
    const char* target;
    std::string error;
  } cases[] = {
      {"/api/runtime/load/nobody", "installed model not found"},
      {"/api/runtime/load/moe",
       "architecture 'qwen3moe' needs a newer llama.cpp runtime than the bundled one (OLL-6) — not "
       "launching"},
      {"/api/runtime/load/newer",
       "'newer-model' needs llama.cpp runtime >= b9999 but the bundled runtime is b4001 — needs newer "
       "runtime (RUN-1)"},
      {"/api/runtime/load/big",
       "'tiny-model' exceeds this machine's VRAM + RAM at ctx 4096 — not launching. "},
  };
  for (const auto& c : cases) {
    const auto r = call("POST", c.target, {}, 500);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"].get<std::string>().substr(0, c.error.size()), c.error) << c.target;
    EXPECT_EQ(status(), running) << c.target;
  }
  EXPECT_TRUE(process_alive(running["pid"].get<pid_t>()));
  EXPECT_EQ(curl_request("POST", kBase + "/api/runtime/load/tiny?ctx=x").status, 400);

  // The benchmark of the running server: the stand-in's timings give 2000 and 80 tokens per second.
  const auto run = call("POST", "/api/runtime/benchmark",
                        R"({"modelId":"someone-else","quantLabel":"Q8_0","contextLength":8192})")["data"];
  EXPECT_EQ(run["modelId"], "someone-else");
  EXPECT_EQ(run["promptTokens"], 14);
  EXPECT_EQ(run["genTokens"], 128);
  EXPECT_EQ(run["promptEvalTokPerS"], 2000.0);
  EXPECT_EQ(run["genTokPerS"], 80.0);
  EXPECT_EQ(run["warm"], true);
  SQLite::Database db((home.path() / ".varno" / "varno.db").string(), SQLite::OPEN_READONLY);
  SQLite::Statement row(db,
                        "SELECT model_id, quant_label, context_length, prompt_tokens, gen_tokens, "
                        "prompt_eval_tok_per_s, gen_tok_per_s, warm, duration_ms FROM benchmark_runs");
  ASSERT_TRUE(row.executeStep());
  EXPECT_EQ(row.getColumn(0).getString(), "someone-else");
  EXPECT_EQ(row.getColumn(2).getInt(), 8192);
  EXPECT_EQ(row.getColumn(3).getInt(), 14);
  EXPECT_EQ(row.getColumn(4).getInt(), 128);
  EXPECT_EQ(row.getColumn(5).getDouble(), 2000.0);
  EXPECT_EQ(row.getColumn(6).getDouble(), 80.0);
  EXPECT_EQ(row.getColumn(7).getInt(), 1);
  EXPECT_EQ(row.getColumn(8).getInt64(), run["durationMs"].get<std::int64_t>());
  EXPECT_FALSE(row.executeStep());
  call("POST", "/api/runtime/stop");
}

}  // namespace
}  // namespace varno::testing
