// The runtime routes as a client sees them: the real program on a temporary $HOME, starting the
// stand-in inference server (named through VARNO_LLAMA_SERVER) as its child, with shortened health
// timings; and the whole model road on the bundled inference server with a tiny generated model.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "catalog/catalog.h"
#include "catalog/store.h"
#include "db/database.h"
#include "discovery/hub_server.h"
#include "download/file_server.h"
#include "fakes/fake_gpu_tools.h"
#include "runtime/standin_env.h"
#include "support/bytes.h"
#include "support/eventually.h"
#include "support/gguf_writer.h"
#include "support/installed_row.h"
#include "support/process_watch.h"
#include "support/server_report.h"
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
// For the real server: up to 60 s to come up (lavapipe compiles its pipelines at the first load).
const std::string kSlowTimings = "VARNO_TEST_HEALTH_TIMINGS=100,600,100,200,2,1000";
// How long a wait for the program or its server lasts unless it says otherwise, and how often it asks.
constexpr auto kWait = 15s;
constexpr auto kPoll = 25ms;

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

json wait_for_kind(const std::string& kind) {
  json s;
  EXPECT_TRUE(eventually([&] { return (s = status())["kind"] == kind; }, kWait, kPoll)) << s.dump();
  return s;
}

// The listening TCP sockets of /proc/net/tcp (and /proc/net/tcp6 with `ipv6`): socket inode and local
// address ("0100007F:252E" is 127.0.0.1:9518).
std::vector<std::pair<std::string, std::string>> listening_sockets(bool ipv6 = false) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : tcp_sockets(ipv6)) {
    if (s.state == 0x0A) out.emplace_back(s.inode, s.local);
  }
  return out;
}

// The socket inode of the API's listener (127.0.0.1:9518).
std::string api_listener_inode() {
  for (const auto& [inode, local] : listening_sockets()) {
    if (local == "0100007F:252E") return inode;
  }
  return {};
}

// The TCP ports a process listens on (IPv4 and IPv6), from its socket descriptors and /proc/net/tcp*.
std::set<int> listening_ports(pid_t pid) {
  std::set<std::string> sockets;
  for (const auto& target : open_fd_targets(pid)) {
    if (target.rfind("socket:[", 0) == 0) sockets.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  for (const auto& [inode, local] : listening_sockets(true)) {
    if (sockets.count(inode) > 0) ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return ports;
}

std::string start_body(const std::string& model_path, const std::string& extra = {}, int n_gpu_layers = 33) {
  return R"({"modelPath":")" + model_path + R"(","modelId":"org/model","quantLabel":"Q4_K_M","nGpuLayers":)" +
         std::to_string(n_gpu_layers) + R"(,"contextLength":4096)" + extra + "}";
}

// The start body for a tiny F32 model on the bundled server, on one processor thread.
std::string tiny_start_body(const std::filesystem::path& model, const std::string& model_id, int n_gpu_layers,
                            int context_length) {
  return json{{"modelPath", model.string()},
              {"modelId", model_id},
              {"quantLabel", "F32"},
              {"nGpuLayers", n_gpu_layers},
              {"contextLength", context_length},
              {"runtimeArgs", {"-t", "1"}}}
      .dump();
}

std::vector<std::string> base_argv(const std::string& model, const std::string& ngl, const std::string& ctx,
                                   const json& status) {
  return {"-m",
          model,
          "-ngl",
          ngl,
          "-c",
          ctx,
          "--host",
          "127.0.0.1",
          "--port",
          std::to_string(status["port"].get<int>()),
          "--metrics",
          "--cors-origins",
          "varno://app",
          "--cors-headers",
          "Authorization, Content-Type",
          "--no-webui"};
}

// GET /api/runtime/key with these extra headers.
CurlResult runtime_key(const std::vector<std::string>& headers = {}) {
  return curl_request("GET", kBase + "/api/runtime/key", headers);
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

  auto running = wait_for_kind("running");  // the stand-in answers /health only with the key
  EXPECT_EQ(running["message"], "ready");
  EXPECT_EQ(running["pid"], started["pid"]);
  EXPECT_EQ(running["startedAt"], started["startedAt"]);

  // The server's key goes to the program's own pages only, and no browser keeps it.
  const auto key = runtime_key();
  EXPECT_EQ(key.status, 200);
  EXPECT_EQ(key.header("Cache-Control"), "no-store");
  const auto key_text = json::parse(key.body)["data"];
  ASSERT_TRUE(key_text.is_string()) << key.body;
  EXPECT_EQ(key_text.get<std::string>().size(), 64u);
  for (const std::string origin : {"varno://app", "http://127.0.0.1:9518", "http://localhost:9518"}) {
    const auto own = runtime_key({"Origin: " + origin, "Sec-Fetch-Site: cross-site"});
    EXPECT_EQ(own.status, 200) << origin;
    EXPECT_EQ(own.body, key.body) << origin;
    EXPECT_EQ(own.header("Access-Control-Allow-Origin"), origin);
  }
  struct Foreign {
    std::vector<std::string> headers;
    const char* refusal;
  } foreign[] = {
      {{"Origin: http://127.0.0.2:9518"}, "disallowed origin"},
      {{"Origin: http://localhost:3001", "Sec-Fetch-Site: same-site"}, "disallowed origin"},
      {{"Origin: null"}, "disallowed origin"},
      {{"Sec-Fetch-Site: cross-site"}, "cross-site request rejected"},
      {{"Sec-Fetch-Site: same-site"}, "cross-site request rejected"},
  };
  for (const auto& f : foreign) {
    const auto refused = runtime_key(f.headers);
    EXPECT_EQ(refused.status, 403) << f.headers[0];
    EXPECT_EQ(refused.body, f.refusal) << f.headers[0];
    EXPECT_FALSE(refused.header("Access-Control-Allow-Origin")) << f.headers[0];
    EXPECT_EQ(refused.body.find(key_text.get<std::string>()), std::string::npos);
  }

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
  EXPECT_EQ(runtime_key().body, R"({"ok":true,"data":null,"error":null})");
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

  // Started from the interface in a browser at the API's own address: its pages may read the server.
  const auto start = curl_request(
      "POST", kBase + "/api/runtime/start",
      {"Content-Type: application/json", "Origin: http://localhost:9518"},
      start_body(model.string(),
                 R"(,"kvTypeBytes":1,"runtimeArgs":["-c","1","--flash-attn","--hf-repo","a/b","-t=4",)"
                 R"("--api-key","k","--cors-origins","*","--no-webui","--webui"])",
                 -1));
  ASSERT_EQ(start.status, 200) << start.body;
  const auto started = json::parse(start.body)["data"];
  EXPECT_EQ(started["nGpuLayers"], -1);
  EXPECT_EQ(started["supportsTools"], true);
  auto want = base_argv(model.string(), "-1", "4096", started);
  *std::find(want.begin(), want.end(), "varno://app") = "http://localhost:9518";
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

// Extra arguments that would fetch a file or a model, start a preset or move the server, in several
// spellings, among arguments that only name local files.
const std::vector<std::string> kFetchingOrMovingArgs = {"--mmproj-url",
                                                        "http://127.0.0.1:9/mmproj.gguf",
                                                        "-mmu",
                                                        "http://127.0.0.1:9/m.gguf",
                                                        "-hfd",
                                                        "org/draft",
                                                        "--hf_repo_draft",
                                                        "org/draft",
                                                        "--gpt-oss-20b-default",
                                                        "--fim-qwen-7b-spec",
                                                        "--api-prefix",
                                                        "/moved",
                                                        "--api_prefix",
                                                        "/moved"};

TEST(RuntimeApi, ArgumentsThatFetchOrMoveTheServerAreDropped) {
  StandinServer standin;
  VarnoProcess server({kTimings});
  json args = {"--grammar-file", "/tmp/g.gbnf", "--log-file", "/tmp/server.log", "--lora", "/tmp/a.gguf"};
  for (const auto& a : kFetchingOrMovingArgs) args.push_back(a);
  args.push_back("--models-preset=/tmp/presets.ini");
  args.push_back("--chat-template-file");
  args.push_back("/tmp/t.jinja");
  const auto started = call("POST", "/api/runtime/start",
                            start_body("/nowhere/model.gguf", ",\"runtimeArgs\":" + args.dump()))["data"];
  ASSERT_TRUE(started["port"].is_number()) << started.dump();
  auto want = base_argv("/nowhere/model.gguf", "33", "4096", started);
  want.insert(want.end(), {"--grammar-file", "/tmp/g.gbnf", "--log-file", "/tmp/server.log", "--lora",
                           "/tmp/a.gguf", "--chat-template-file", "/tmp/t.jinja"});
  EXPECT_EQ(standin.recorded_argv(), want);
  for (const char* dropped :
       {"--mmproj-url", "-mmu", "-hfd", "--hf_repo_draft", "--gpt-oss-20b-default", "--fim-qwen-7b-spec",
        "--api-prefix", "--api_prefix", "--models-preset=/tmp/presets.ini"}) {
    const std::string warning =
        std::string("ignoring reserved runtimeArg that would override fit/binding: ") + dropped + "\n";
    EXPECT_TRUE(
        eventually([&] { return server.stderr_text().find(warning) != std::string::npos; }, 5s, kPoll))
        << warning << server.stderr_text();
  }
  EXPECT_EQ(wait_for_kind("running")["port"], started["port"]);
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
  EXPECT_TRUE(eventually([&] { return zombie_children(server.pid()).empty(); }, 2s, kPoll))
      << "the dead server's guard was never reaped";
  call("POST", "/api/runtime/stop");
}

TEST(RuntimeApi, ServerThatEndsWhileStartingFailsAtOnce) {
  // The health watch's own timings, whose start-up takes over 22 s to give up on a server that never
  // answers: a server that has ended is not waited for.
  StandinServer standin;
  VarnoProcess server({"STANDIN_MODE=exit-now"});
  const auto began = std::chrono::steady_clock::now();
  const auto started = call("POST", "/api/runtime/start", start_body("/nowhere/model.gguf"))["data"];
  EXPECT_EQ(started["kind"], "starting");
  const auto failed = wait_for_kind("error");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  const std::string message = failed["message"];
  EXPECT_EQ(message,
            "health check timeout. llama-server log tail:\nstand-in: failed to load model (asked to exit)");
  EXPECT_EQ(failed["pid"], started["pid"]);
  EXPECT_TRUE(eventually([&] { return zombie_children(server.pid()).empty(); }, 2s, kPoll))
      << "the dead server's guard was never reaped";
}

TEST(RuntimeApi, AKilledGuardLeavesNoServerBehind) {
  // The server's guard killed outright: the server goes with it and its run fails as a dead server's
  // does; a stop then answers "stopped" with the server gone, and the program's end leaves nothing.
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop" : "program killed");
    StandinServer standin;
    VarnoProcess server({kTimings});
    const auto started = call("POST", "/api/runtime/start", start_body("/nowhere/model.gguf"))["data"];
    wait_for_kind("running");
    const pid_t pid = started["pid"].get<pid_t>();
    const pid_t guard = parent_of(pid);
    ASSERT_NE(guard, server.pid());
    ASSERT_EQ(parent_of(guard), server.pid());
    ASSERT_EQ(::kill(guard, SIGKILL), 0);
    if (stop) {
      const std::string message = wait_for_kind("error")["message"];
      EXPECT_EQ(message.rfind("llama-server exited unexpectedly. log tail:\n", 0), 0u) << message;
      EXPECT_FALSE(process_alive(pid));
      EXPECT_EQ(zombie_children(server.pid()), std::vector<pid_t>{}) << "the killed guard was never reaped";
      EXPECT_EQ(call("POST", "/api/runtime/stop")["data"]["kind"], "stopped");
      EXPECT_FALSE(process_alive(pid));
    } else {
      server.kill_hard();
      EXPECT_TRUE(wait_process_gone(pid, 5s));
    }
  }
}

// The program's home before it starts: installed models in its database and a discovery cache whose
// entries carry a minimum runtime version and extra arguments.
void prepare_home(const std::filesystem::path& home) {
  const auto models = home / "models";
  std::filesystem::create_directories(home / ".varno");
  auto db = Database::open_file(home / ".varno" / "varno.db");
  install_small_model(*db, models, "tiny", "tiny-model", "llama");
  install_small_model(*db, models, "moe", "tiny-model", "qwen3moe");
  install_small_model(*db, models, "big", "tiny-model", "llama", true);
  install_small_model(*db, models, "newer", "newer-model", "llama");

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
  EXPECT_EQ(started["nGpuLayers"], 3);  // fits the GPU fully: both blocks and the output layer
  auto want = base_argv((home.path() / "models" / "tiny.gguf").string(), "3", "8192", started);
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

// The data lines of a server-sent event stream, without "data: ".
std::vector<std::string> data_lines(const std::string& body) {
  std::vector<std::string> out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("data: ", 0) == 0) out.push_back(line.substr(6));
  }
  return out;
}

// The status once the real server has come up or failed (lavapipe and a loaded machine can take long).
json status_after_start() {
  json s;
  EXPECT_TRUE(eventually([&] { return (s = status())["kind"] != "starting"; }, 90s, kPoll)) << s.dump();
  return s;
}

// The real server that `started` named runs on the program's port alone, answers only the program's key
// (not `other_key`, when given, nor none), and the canary hub heard nothing from it.
void expect_running_on_the_programs_terms(const json& started, const HubServer& canary,
                                          const std::string& other_key = {}) {
  const json s = status_after_start();
  const auto asked = canary.requests();
  EXPECT_TRUE(asked.empty()) << asked.size() << " requests, the first " << asked.front().method << " "
                             << asked.front().path;
  ASSERT_EQ(s["kind"], "running") << s.dump();
  EXPECT_EQ(s["port"], started["port"]);
  EXPECT_EQ(listening_ports(started["pid"].get<pid_t>()), std::set<int>{s["port"].get<int>()});
  const std::string server = "http://127.0.0.1:" + std::to_string(s["port"].get<int>());
  const auto key = json::parse(runtime_key().body)["data"].get<std::string>();
  EXPECT_EQ(curl_request("GET", server + "/props").status, 401);
  if (!other_key.empty()) {
    EXPECT_EQ(curl_request("GET", server + "/props", {"Authorization: Bearer " + other_key}).status, 401);
  }
  EXPECT_EQ(curl_request("GET", server + "/props", {"Authorization: Bearer " + key}).status, 200);
}

// A model whose tensor data was cut off: the bundled server gives up on it at once, and so does the
// program, with the health watch's own timings (over 22 s before it gives up on a server that never
// answers).
TEST(BundledServer, ACutModelFailsAtOnce) {
  if (VarnoProcess::bundled_server().empty()) GTEST_SKIP() << "built without the bundled inference server";
  TempDir models;
  const std::string model = tiny_llama_model_bytes(false);
  const auto path = models.path() / "cut.gguf";
  write_file(path, model.substr(0, model.size() / 2));  // the header whole, half of the tensor data
  VarnoProcess varno({}, {}, true, VarnoProcess::bundled_program());
  const auto began = std::chrono::steady_clock::now();
  const auto started = call("POST", "/api/runtime/start", tiny_start_body(path, "test/cut", 0, 512))["data"];
  ASSERT_EQ(started["kind"], "starting") << started.dump();
  const auto failed = wait_for_kind("error");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  const std::string message = failed["message"];
  EXPECT_EQ(message.rfind("health check timeout. llama-server log tail:\n", 0), 0u) << message;
  EXPECT_NE(message.find("failed to load model"), std::string::npos) << message;
  EXPECT_FALSE(process_alive(started["pid"].get<pid_t>()));
  EXPECT_EQ(call("POST", "/api/runtime/stop")["data"]["kind"], "stopped");
}

// The real server asked for a projector by URL, a draft model and a preset from the hub, and a path
// prefix: with the hub's address (MODEL_ENDPOINT, HF_ENDPOINT) and every URL pointing at a canary, the
// server runs on the program's port with its key, answers the health watch, and the canary sees nothing.
TEST(BundledServer, ArgumentsThatFetchOrMoveTheServerNeverReachTheHub) {
  if (VarnoProcess::bundled_server().empty()) GTEST_SKIP() << "built without the bundled inference server";
  TempDir home;
  TempDir canary_root;
  HubServer canary(canary_root.path());
  const auto model = home.path() / "models" / "tiny.gguf";
  write_tiny_llama_model(model, false);
  VarnoProcess varno(
      {kSlowTimings, "MODEL_ENDPOINT=" + canary.base_url() + "/", "HF_ENDPOINT=" + canary.base_url()},
      home.path(), true, VarnoProcess::bundled_program());
  StopRuntimeAtEnd stop_runtime_at_end;

  json args = {"-t", "1"};
  for (auto a : kFetchingOrMovingArgs) {
    const std::string elsewhere = "http://127.0.0.1:9/";
    if (a.rfind(elsewhere, 0) == 0) a = canary.base_url() + "/" + a.substr(elsewhere.size());
    args.push_back(a);
  }
  auto body = json::parse(tiny_start_body(model, "test/tiny-llama", 0, 4096));
  body["runtimeArgs"] = args;
  const auto started = call("POST", "/api/runtime/start", body.dump())["data"];
  ASSERT_EQ(started["kind"], "starting") << started.dump();
  const auto argv = process_arguments(started["pid"].get<pid_t>());
  auto want = base_argv(model.string(), "0", "4096", started);
  want.insert(want.end(), {"-t", "1"});
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), want);
  expect_running_on_the_programs_terms(started, canary);
}

// The settings a user gave a llama.cpp of their own stay with it: in the configuration file all its
// programs share (under $XDG_CONFIG_HOME, or under $HOME/.config without it) or in the variables of its
// options in the program's environment (and the server's own cloud mode, which takes another port, and
// a backend library of its own), a key, a hub repository, a projector URL, a path prefix, RPC servers,
// a draft model and a projector. The program's server runs on the program's port under no prefix,
// answers the program's key alone, and asks the canary hub for nothing; its environment holds the
// program's key as its one key entry and none of those variables, while a variable of an option the
// program leaves to the user (the thread count) still reaches it.
TEST(BundledServer, TheSettingsOfAServerRunByHandNeverReachTheProgramsServer) {
  if (VarnoProcess::bundled_server().empty()) GTEST_SKIP() << "built without the bundled inference server";
  TempDir canary_root;
  HubServer canary(canary_root.path());
  const std::string other_key = "the-users-own-key";
  const std::string config = "api-key = " + other_key +
                             "\nhf-repo = org/repo\nmmproj-url = " + canary.base_url() +
                             "/mmproj.gguf\napi-prefix = /moved\n";
  const std::vector<std::string> variables = {"LLAMA_API_KEY=" + other_key,
                                              "LLAMA_ARG_HF_REPO=org/repo",
                                              "LLAMA_ARG_MMPROJ_URL=" + canary.base_url() + "/m.gguf",
                                              "LLAMA_ARG_API_PREFIX=/moved",
                                              "AIP_MODE=PREDICTION",
                                              "LLAMA_ARG_RPC=127.0.0.1:9",
                                              "GGML_BACKEND_PATH=/nowhere/libggml-rpc.so",
                                              "LLAMA_ARG_THREADS=1"};
  enum class Where { kConfigHome, kHomeConfig, kEnvironment };
  for (const Where where : {Where::kConfigHome, Where::kHomeConfig, Where::kEnvironment}) {
    SCOPED_TRACE(where == Where::kConfigHome   ? "$XDG_CONFIG_HOME/llama.cpp/config.ini"
                 : where == Where::kHomeConfig ? "$HOME/.config/llama.cpp/config.ini"
                                               : "the environment");
    TempDir home;
    TempDir config_home;
    const auto model = home.path() / "models" / "tiny.gguf";
    write_tiny_llama_model(model, false);
    std::vector<std::string> env = {kSlowTimings, "MODEL_ENDPOINT=" + canary.base_url() + "/",
                                    "HF_ENDPOINT=" + canary.base_url(), "XDG_CONFIG_HOME="};
    if (where == Where::kConfigHome) {
      write_file(config_home.path() / "llama.cpp" / "config.ini", config);
      env.back() = "XDG_CONFIG_HOME=" + config_home.path().string();
    } else if (where == Where::kHomeConfig) {
      write_file(home.path() / ".config" / "llama.cpp" / "config.ini", config);
    } else {
      env.insert(env.end(), variables.begin(), variables.end());
      // A second model beside the program's: one the user has, as the draft model and the projector.
      env.push_back("LLAMA_ARG_SPEC_DRAFT_MODEL=" + model.string());
      env.push_back("LLAMA_ARG_MMPROJ=" + model.string());
    }
    VarnoProcess varno(env, home.path(), true, VarnoProcess::bundled_program());
    StopRuntimeAtEnd stop_runtime_at_end;
    auto body = json::parse(tiny_start_body(model, "test/tiny-llama", 0, 512));
    body["runtimeArgs"] = json::array();
    const auto started = call("POST", "/api/runtime/start", body.dump())["data"];
    ASSERT_EQ(started["kind"], "starting") << started.dump();
    const pid_t pid = started["pid"].get<pid_t>();
    expect_running_on_the_programs_terms(started, canary, other_key);
    if (HasFatalFailure()) continue;

    const auto key = json::parse(runtime_key().body)["data"].get<std::string>();
    using Entries = std::vector<std::string>;
    EXPECT_EQ(environment_entries(pid, "LLAMA_API_KEY"), Entries{"LLAMA_API_KEY=" + key});
    if (where == Where::kEnvironment) {
      EXPECT_EQ(environment_entries(pid, "LLAMA_ARG_THREADS"), Entries{"LLAMA_ARG_THREADS=1"});
      for (const char* dropped :
           {"LLAMA_ARG_HF_REPO", "LLAMA_ARG_MMPROJ_URL", "LLAMA_ARG_API_PREFIX", "AIP_MODE", "LLAMA_ARG_RPC",
            "GGML_BACKEND_PATH", "LLAMA_ARG_SPEC_DRAFT_MODEL", "LLAMA_ARG_MMPROJ"}) {
        EXPECT_EQ(environment_entries(pid, dropped), Entries{}) << dropped;
      }
    }
  }
}

// A model file the server cannot load makes it abort: its crash handler runs no debugger, so the log
// tail in the status holds the server's own assertion line and no line of a debugger. Its two output
// streams are read apart, so where the assertion stands among the last lines is a matter of timing.
TEST(BundledServer, AServerThatAbortsLeavesItsOwnLastLines) {
  if (VarnoProcess::bundled_server().empty()) GTEST_SKIP() << "built without the bundled inference server";
  TempDir models;
  RandomLlamaShape shape;
  shape.blocks = 0;
  const auto path = models.path() / "no-blocks.gguf";
  write_file(path, random_llama_model_bytes(shape, false));
  VarnoProcess varno({kSlowTimings}, {}, true, VarnoProcess::bundled_program());
  const auto started =
      call("POST", "/api/runtime/start", tiny_start_body(path, "test/no-blocks", 0, 512))["data"];
  ASSERT_EQ(started["kind"], "starting") << started.dump();
  const json s = status_after_start();
  ASSERT_EQ(s["kind"], "error") << s.dump();
  const std::string message = s["message"];
  std::vector<std::string> lines;
  std::istringstream in(message);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // ggml's abort: "<file>:<line>: GGML_ASSERT(<condition>) failed".
  const std::regex assertion(R"(^\S+:\d+: GGML_ASSERT\(.+\) failed$)");
  // gdb's lines, as ggml runs it ("[Inferior 1 (process N) detached]", "#0  0x... in f ()", its thread
  // library), or those of the backtrace ggml prints without it.
  const std::regex debugger(
      R"(Inferior|\bgdb\b|\blldb\b|libthread_db|^#\d+ +0x|\([^)]*\+0x[0-9a-f]+\) \[0x[0-9a-f]+\]$)");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return std::regex_search(line, assertion); }),
            1)
      << message;
  for (const auto& line : lines) EXPECT_FALSE(std::regex_search(line, debugger)) << line;
  EXPECT_EQ(call("POST", "/api/runtime/stop")["data"]["kind"], "stopped");
}

// Download, load, chat on both roads, benchmark and stop, on the inference server the build put beside
// the program, with a tiny random-weight model served by the local file server.
TEST(BundledServer, TheWholeModelRoad) {
  if (VarnoProcess::bundled_server().empty()) GTEST_SKIP() << "built without the bundled inference server";
  TempDir home;
  TempDir served;
  const std::string model = tiny_llama_model_bytes(false);
  write_file(served.path() / "tiny.gguf", model);
  FileServer files(served.path());
  CatalogEntry entry;
  entry.id = "test/tiny-llama";
  entry.family = "Test";
  entry.arch.architecture = "llama";
  entry.quants = {{"F32", model.size(), digest_of(model), files.url("/tiny.gguf"), {"-t", "1"}}};
  Catalog catalog;
  catalog.revision = 1000;
  catalog.source = "huggingface";
  catalog.entries.push_back(entry);
  write_file(home.path() / ".varno" / "catalog" / "discovered.json", serialize_catalog(catalog));

  // The server loads its backends (and looks for a Vulkan device) before it listens: more than the
  // stand-in's timings allow on a busy machine.
  VarnoProcess varno({kSlowTimings, "VARNO_LOG=debug"}, home.path(), true, VarnoProcess::bundled_program());
  StopRuntimeAtEnd stop_runtime_at_end;

  // Downloaded, verified and listed.
  const auto download =
      call("POST", "/api/downloads/start", json{{"modelId", entry.id}, {"quantLabel", "F32"}}.dump())["data"];
  EXPECT_TRUE(eventually(
      [&] {
        const auto list = call("GET", "/api/downloads");
        for (const auto& d : list["data"]) {
          if (d["id"] == download["id"] && d["status"] == "completed") return true;
        }
        return false;
      },
      kWait, kPoll))
      << call("GET", "/api/downloads").dump();
  const auto library = call("GET", "/api/library")["data"];
  ASSERT_EQ(library.size(), 1u) << library.dump();
  EXPECT_EQ(library[0]["sha256"], entry.quants[0].sha256);
  EXPECT_EQ(library[0]["architecture"], "llama");

  // Loaded: the bundled server with the fit's settings and the catalog's arguments.
  const auto started = call("POST", "/api/runtime/load/" + library[0]["id"].get<std::string>())["data"];
  ASSERT_EQ(started["kind"], "starting") << started.dump();
  EXPECT_EQ(started["supportsTools"], false);
  const pid_t pid = started["pid"].get<pid_t>();
  const auto argv = process_arguments(pid);
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(std::filesystem::path(argv[0]), VarnoProcess::bundled_server());
  const std::vector<std::string> tail(argv.end() - std::min<std::size_t>(argv.size(), 2), argv.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"-t", "1"}));
  const auto running = wait_for_kind("running");
  ASSERT_EQ(running["message"], "ready") << running.dump();
  const std::string server = "http://127.0.0.1:" + std::to_string(running["port"].get<int>());

  // The server answers nobody without its key (which it got in its environment, not on its command
  // line) but for /health, and its CORS answers name the window alone.
  const std::string key = json::parse(runtime_key().body)["data"];
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(std::find(argv.begin(), argv.end(), key), argv.end());
  EXPECT_EQ(environment_entries(pid, "LLAMA_API_KEY"), std::vector<std::string>{"LLAMA_API_KEY=" + key});
  EXPECT_EQ(curl_request("GET", server + "/health").status, 200);
  struct Unkeyed {
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    std::string body;
  } unkeyed[] = {
      {"GET", "/props", {}, {}},
      {"GET", "/slots", {}, {}},
      {"GET", "/metrics", {}, {}},
      {"GET", "/v1/models", {}, {}},
      // A form post (no preflight) with a grammar that would take the server down is refused unread.
      {"POST",
       "/completion",
       {"Content-Type: text/plain"},
       R"({"prompt":"x","n_predict":1,"grammar":"root ::= )" + std::string(2000, '(') + R"(\"a\")" +
           std::string(2000, ')') + R"("})"},
      {"POST",
       "/v1/chat/completions",
       {"Content-Type: application/json", "Origin: varno://app"},
       R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":1})"},
      {"POST",
       "/v1/chat/completions",
       {"Content-Type: application/json", "Authorization: Bearer " + std::string(64, '0')},
       R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":1})"},
  };
  for (const auto& u : unkeyed) {
    const auto refused = curl_request(u.method, server + u.path, u.headers, u.body);
    EXPECT_EQ(refused.status, 401) << u.method << " " << u.path << ": " << refused.body;
  }
  EXPECT_EQ(curl_request("GET", server + "/props", {"Authorization: Bearer " + key}).status, 200);
  EXPECT_EQ(curl_request("GET", server + "/").status, 404);  // no web page of its own
  for (const char* origin : {"http://127.0.0.2:9518", "http://localhost:3001", "null"}) {
    const auto foreign =
        curl_request("OPTIONS", server + "/v1/chat/completions",
                     {std::string("Origin: ") + origin, "Access-Control-Request-Method: POST",
                      "Access-Control-Request-Headers: authorization, content-type"});
    EXPECT_EQ(foreign.header("Access-Control-Allow-Origin"), "varno://app") << origin;
  }
  const std::string stderr_text = varno.stderr_text();
  EXPECT_EQ(stderr_text.find(key), std::string::npos);

  // The direct road as the interface takes it: a preflight from the window's origin, then the stream
  // with the key.
  const auto preflight = curl_request("OPTIONS", server + "/v1/chat/completions",
                                      {"Origin: varno://app", "Access-Control-Request-Method: POST",
                                       "Access-Control-Request-Headers: authorization, content-type"});
  EXPECT_GE(preflight.status, 200);
  EXPECT_LE(preflight.status, 299);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "varno://app");
  EXPECT_NE(preflight.header("Access-Control-Allow-Headers").value_or("").find("Authorization"),
            std::string::npos);
  const json direct_body = {{"messages",
                             {{{"role", "system"}, {"content", "You are helpful."}},
                              {{"role", "user"}, {"content", "Say something."}}}},
                            {"temperature", 0.7},
                            {"top_p", 0.95},
                            {"max_tokens", 24},
                            {"stream", true}};
  const auto direct =
      curl_request("POST", server + "/v1/chat/completions",
                   {"Origin: varno://app", "Content-Type: application/json", "Authorization: Bearer " + key},
                   direct_body.dump());
  ASSERT_EQ(direct.status, 200) << direct.body;
  EXPECT_EQ(direct.header("Access-Control-Allow-Origin"), "varno://app");
  EXPECT_EQ(direct.header("Content-Type").value_or("").rfind("text/event-stream", 0), 0u);
  const auto lines = data_lines(direct.body);
  ASSERT_GE(lines.size(), 2u) << direct.body;
  EXPECT_EQ(lines.back(), "[DONE]");
  std::string direct_text;
  bool finished = false;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto chunk = json::parse(lines[i]);
    if (chunk["choices"].empty()) continue;  // a last chunk may carry only figures
    const auto& choice = chunk["choices"][0];
    if (choice["delta"].contains("content") && choice["delta"]["content"].is_string()) {
      direct_text += choice["delta"]["content"].get<std::string>();
    }
    finished |= choice["finish_reason"].is_string();
  }
  EXPECT_FALSE(direct_text.empty()) << direct.body;
  EXPECT_TRUE(finished) << direct.body;

  // A streamed answer leaves its connection open for the next request, as the agent's kept connection
  // needs: two streams, then a plain request, on one connection.
  {
    RawClient kept(static_cast<std::uint16_t>(running["port"].get<int>()));
    const auto request =
        raw_request("POST", "/v1/chat/completions",
                    {"Content-Type: application/json", "Authorization: Bearer " + key}, direct_body.dump());
    for (int turn = 1; turn <= 2; ++turn) {
      ASSERT_TRUE(kept.send(request)) << "turn " << turn;
      const auto streamed = kept.read_response();
      EXPECT_EQ(streamed.status, 200) << "turn " << turn;
      EXPECT_NE(streamed.body.find("data: [DONE]"), std::string::npos)
          << "turn " << turn << ": " << streamed.body;
    }
    ASSERT_TRUE(kept.send(raw_request("GET", "/props", {"Authorization: Bearer " + key})));
    EXPECT_EQ(kept.read_response().status, 200);
  }

  // The agent road, without tools: real tokens, then done.
  const auto agent = curl_request(
      "POST", kBase + "/api/chat/agent", {"Content-Type: application/json"},
      json{{"messages", {{{"role", "user"}, {"content", "Say something."}}}}, {"maxTokens", 24}}.dump());
  ASSERT_EQ(agent.status, 200);
  std::string agent_text;
  std::vector<std::string> types;
  for (const auto& line : data_lines(agent.body)) {
    const auto event = json::parse(line);
    types.push_back(event["type"]);
    if (event["type"] == "token") agent_text += event["text"].get<std::string>();
  }
  ASSERT_FALSE(types.empty()) << agent.body;
  EXPECT_EQ(types.back(), "done") << agent.body;
  EXPECT_EQ(types.front(), "token") << agent.body;
  EXPECT_FALSE(agent_text.empty());

  // Both turns stored as the interface stores them.
  const std::string session = call("POST", "/api/chat/sessions", R"({"title":"Tiny"})")["data"]["id"];
  for (const auto& [role, content] :
       std::vector<std::pair<std::string, std::string>>{{"user", "Say something."},
                                                        {"assistant", direct_text},
                                                        {"user", "Say something."},
                                                        {"assistant", agent_text}}) {
    call("POST", "/api/chat/sessions/" + session + "/messages",
         json{{"role", role}, {"content", content}}.dump());
  }
  const auto stored = call("GET", "/api/chat/sessions/" + session)["data"]["messages"];
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[1]["content"], direct_text);
  EXPECT_EQ(stored[3]["content"], agent_text);

  // A benchmark with real figures, stored.
  const auto run =
      call("POST", "/api/runtime/benchmark",
           json{{"modelId", entry.id}, {"quantLabel", "F32"}, {"contextLength", 4096}}.dump())["data"];
  EXPECT_GT(run["promptTokens"].get<int>(), 1) << run.dump();
  EXPECT_EQ(run["genTokens"], 128) << run.dump();
  // The tiny model reads its prompt in under a millisecond, which gives no prompt speed.
  EXPECT_GE(run["promptEvalTokPerS"].get<double>(), 0.0);
  EXPECT_GT(run["genTokPerS"].get<double>(), 0.0) << run.dump();
  SQLite::Database db((home.path() / ".varno" / "varno.db").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM benchmark_runs WHERE gen_tok_per_s > 0").getInt(), 1);

  // A template that names tools: the server renders the agent's tool list with --jinja and still answers.
  write_tiny_llama_model(served.path() / "tools.gguf", true);
  const auto with_tools =
      call("POST", "/api/runtime/start",
           tiny_start_body(served.path() / "tools.gguf", "test/tiny-tools", 0, 4096))["data"];
  EXPECT_EQ(with_tools["supportsTools"], true);
  EXPECT_EQ(process_arguments(with_tools["pid"].get<pid_t>()).back(), "--jinja");
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 5s, kPoll));  // the first server went
  ASSERT_EQ(wait_for_kind("running")["message"], "ready");
  const auto tool_turn = curl_request(
      "POST", kBase + "/api/chat/agent", {"Content-Type: application/json"},
      json{{"messages", {{{"role", "user"}, {"content", "Read a file."}}}}, {"maxTokens", 24}}.dump());
  const auto tool_events = data_lines(tool_turn.body);
  ASSERT_FALSE(tool_events.empty());
  EXPECT_EQ(json::parse(tool_events.back())["type"], "done") << tool_turn.body;
  EXPECT_EQ(json::parse(tool_events.front())["type"], "token") << tool_turn.body;

  // Stopped: the server's process is gone.
  EXPECT_EQ(call("POST", "/api/runtime/stop")["data"]["kind"], "stopped");
  EXPECT_TRUE(eventually([&] { return !process_alive(with_tools["pid"].get<pid_t>()); }, 5s, kPoll));
}

// The software Vulkan driver the tests use in place of a graphics card's (lavapipe, Mesa's).
constexpr const char* kSoftwareVulkanDriver = "libvulkan_lvp.so";
// Lavapipe is a device of the processor type, which the server lists only when named.
constexpr const char* kShowSoftwareDevice = "GGML_VK_VISIBLE_DEVICES=0";

bool software_vulkan_available() {
  const auto backend = VarnoProcess::bundled_server().parent_path() / "libggml-vulkan.so";
  return std::filesystem::exists(backend) &&
         std::filesystem::exists("/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
}

// The tiny model served with `layers` on the GPU as POST /api/runtime/start gets it (the fit's
// settings: context 4096, the default cache), up to "running"; the server's pid and port.
std::pair<pid_t, int> start_on_gpu_layers(const std::filesystem::path& model, int layers) {
  const auto started =
      call("POST", "/api/runtime/start", tiny_start_body(model, "test/tiny-llama", layers, 4096))["data"];
  EXPECT_EQ(started["kind"], "starting") << started.dump();
  const json s = status_after_start();
  EXPECT_EQ(s["kind"], "running") << s.dump();
  return {started["pid"].get<pid_t>(), s["port"].get<int>()};
}

// A greedy answer (temperature 0): the same on every device that computes right. The server answers
// only with the key of its start, which the program hands out.
std::string greedy_answer(int port) {
  const auto key = json::parse(runtime_key().body)["data"].get<std::string>();
  const auto r = curl_request(
      "POST", "http://127.0.0.1:" + std::to_string(port) + "/completion",
      {"Content-Type: application/json", "Authorization: Bearer " + key},
      json{{"prompt", "Once upon a time"}, {"n_predict", 24}, {"temperature", 0}, {"cache_prompt", false}}
          .dump(),
      60000);
  EXPECT_EQ(r.status, 200) << r.body;
  const auto answer = json::parse(r.body, nullptr, false);
  return answer.is_object() ? answer.value("content", "") : "";
}

// The GPU layers land on the Vulkan device (here lavapipe) when one is there: all of them, or one, with
// the same greedy answer as on the processor; with no device reachable the same start runs on the
// processor.
TEST(BundledServer, GpuLayersRunOnTheVulkanDeviceWithTheProcessorsAnswer) {
  if (VarnoProcess::bundled_server().empty()) GTEST_SKIP() << "built without the bundled inference server";
  if (!software_vulkan_available()) GTEST_SKIP() << "no Vulkan backend beside the server, or no lavapipe";
  TempDir home;
  const auto model = home.path() / "models" / "tiny.gguf";
  write_tiny_llama_model(model, false);

  std::string on_processor;
  {
    VarnoProcess varno({kSlowTimings, kShowSoftwareDevice}, home.path(), true,
                       VarnoProcess::bundled_program());
    StopRuntimeAtEnd stop_runtime_at_end;
    const auto [cpu_pid, cpu_port] = start_on_gpu_layers(model, 0);
    on_processor = greedy_answer(cpu_port);
    EXPECT_FALSE(on_processor.empty());
    for (const int layers : {1, 99}) {
      const auto [pid, port] = start_on_gpu_layers(model, layers);
      EXPECT_TRUE(maps_library(pid, kSoftwareVulkanDriver)) << layers << " layers";
      EXPECT_EQ(greedy_answer(port), on_processor) << layers << " layers";
    }
    // The benchmark of the server with every layer on the device: real figures, stored.
    const auto bench = curl_request(
        "POST", kBase + "/api/runtime/benchmark", {"Content-Type: application/json"},
        json{{"modelId", "test/tiny-llama"}, {"quantLabel", "F32"}, {"contextLength", 4096}}.dump(), 300000);
    ASSERT_EQ(bench.status, 200) << bench.body;
    const auto run = json::parse(bench.body)["data"];
    EXPECT_EQ(run["genTokens"], 128) << run.dump();
    EXPECT_GT(run["genTokPerS"].get<double>(), 0.0) << run.dump();
    SQLite::Database db((home.path() / ".varno" / "varno.db").string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM benchmark_runs WHERE gen_tok_per_s > 0").getInt(), 1);
  }

  // No Vulkan driver to be found (the backend loads and finds no device), or no usable Vulkan loader (the
  // backend cannot load): every layer runs on the processor, with the same answer.
  const auto broken_loader = home.path() / "broken-loader";
  std::filesystem::create_directories(broken_loader);
  std::ofstream(broken_loader / "libvulkan.so.1") << "not a library\n";
  struct Case {
    const char* what;
    std::string env;
    bool backend_loaded;
  } cases[] = {
      {"no driver", "VK_ICD_FILENAMES=" + (home.path() / "none.json").string(), true},
      {"no loader", "LD_LIBRARY_PATH=" + broken_loader.string(), false},
  };
  for (const auto& c : cases) {
    VarnoProcess varno({kSlowTimings, kShowSoftwareDevice, c.env}, home.path(), true,
                       VarnoProcess::bundled_program());
    StopRuntimeAtEnd stop_runtime_at_end;
    const auto [pid, port] = start_on_gpu_layers(model, 99);
    EXPECT_FALSE(maps_library(pid, kSoftwareVulkanDriver)) << c.what;
    EXPECT_EQ(maps_library(pid, "libggml-vulkan.so"), c.backend_loaded) << c.what;
    EXPECT_EQ(greedy_answer(port), on_processor) << c.what;
  }
}

// The fit's own road to the card: an installed model loaded with POST /api/runtime/load/{id} on a
// machine whose card the stand-in management library shows, the server on lavapipe. Where the layers
// went is the server's own report (its log file, which the catalog's arguments name): every layer of a
// model that fits, the fit's blocks within the fit's budget for a split, none without a card; the
// greedy answer is the processor's every time.
TEST(BundledServer, TheFitsLayersAreTheServersLayers) {
  if (VarnoProcess::bundled_server().empty()) GTEST_SKIP() << "built without the bundled inference server";
  if (!software_vulkan_available()) GTEST_SKIP() << "no Vulkan backend beside the server, or no lavapipe";
  TempDir home;
  // Eight blocks of 147,968 bytes (F32) with 65,536 bytes of KV cache each at 512 tokens, and an output
  // layer of 570,112 bytes (2,226 tokens of 64 values, and its norm): nearly four blocks' weights.
  RandomLlamaShape shape;
  shape.blocks = 8;
  shape.extra_tokens = 2000;
  const auto model = home.path() / "models" / "wide.gguf";
  write_file(model, random_llama_model_bytes(shape, false));
  const auto log = home.path() / "server.log";
  {
    std::filesystem::create_directories(home.path() / ".varno");
    Database::open_file(home.path() / ".varno" / "varno.db")
        ->upsert_installed(installed_row("wide", "test/wide", "F32", model));
    CatalogEntry entry;
    entry.id = "test/wide";
    entry.family = "Test";
    entry.arch.architecture = "llama";
    entry.quants = {{"F32",
                     std::filesystem::file_size(model),
                     std::string(64, '0'),
                     "http://127.0.0.1:1/",
                     {"-t", "1", "--log-file", log.string()}}};
    Catalog catalog;
    catalog.revision = 1000;
    catalog.source = "huggingface";
    catalog.entries.push_back(entry);
    write_file(home.path() / ".varno" / "catalog" / "discovered.json", serialize_catalog(catalog));
  }

  // A card with room for 4.5 of the blocks (and their KV cache) after the display headroom and the
  // buffers: the fit gives 4, which leaves no room for the output layer beside them.
  constexpr std::uint64_t kBudget = 960'768;
  constexpr std::uint64_t kFree = kBudget + 1'073'741'824 + 1'598'029'824;
  json small_card = one_gpu_fixture();
  small_card["devices"][0]["memory"] = {4ull << 30, kFree, (4ull << 30) - kFree};
  struct Case {
    const char* what;
    std::optional<json> card;  // none: no card at all
    std::string verdict;
    int fit_layers, server_layers;
    std::string offloaded;
  } cases[] = {
      {"no card", std::nullopt, "CPU_ONLY", 0, 0, "0/9"},
      {"a card it fits on", one_gpu_fixture(), "FITS_FULLY", 8, 9, "9/9"},
      {"a card it splits on", small_card, "GPU_CPU_SPLIT", 4, 5, "5/9"},
  };
  std::string on_processor;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<FakeNvml> nvml;
    std::optional<NoGpuTools> no_gpu;
    std::vector<std::string> env = {kSlowTimings, kShowSoftwareDevice};
    if (c.card) {
      nvml.emplace(*c.card);
      env.push_back("VARNO_NVML_LIBRARY=" + FakeNvml::library());
    } else {
      no_gpu.emplace();
    }
    VarnoProcess varno(env, home.path(), true, VarnoProcess::bundled_program());
    StopRuntimeAtEnd stop_runtime_at_end;
    const auto verdict = call("GET", "/api/fit/local/wide?ctx=512")["data"];
    EXPECT_EQ(verdict["verdict"], c.verdict) << verdict.dump();
    EXPECT_EQ(verdict["nGpuLayers"], c.fit_layers) << verdict.dump();

    const auto started = call("POST", "/api/runtime/load/wide?ctx=512")["data"];
    ASSERT_EQ(started["kind"], "starting") << started.dump();
    EXPECT_EQ(started["nGpuLayers"], c.server_layers);
    const json s = status_after_start();
    ASSERT_EQ(s["kind"], "running") << s.dump();

    const auto placed = placement_in_log(log);
    EXPECT_EQ(placed.offloaded, c.offloaded) << read_file(log);
    if (c.verdict == "GPU_CPU_SPLIT") {
      // The four blocks' weights and KV cache (about 0.81 MiB, each figure rounded to 0.01 MiB), within
      // the budget; with the output layer it would be past it (1.15 MiB with only three blocks).
      EXPECT_GT(placed.device_mib, 0.7) << read_file(log);
      EXPECT_LE(placed.device_mib * 1048576.0, static_cast<double>(kBudget)) << read_file(log);
    }
    const std::string answer = greedy_answer(s["port"].get<int>());
    if (on_processor.empty()) {
      on_processor = answer;
      EXPECT_FALSE(on_processor.empty());
    } else {
      EXPECT_EQ(answer, on_processor);
    }
  }
}

}  // namespace
}  // namespace varno::testing
