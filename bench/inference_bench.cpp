// The bundled inference server with the tiny random-weight model: tokens per second streamed straight
// from the server's chat-completions endpoint and through the agent stream (POST /api/chat/agent), in
// alternating rounds of one run, and the time to the first token on each road. The rate is counted from
// the first piece to the last, the stream's own pace; the time to the end of the answer is printed too.
//
//   inference_bench [rounds] [max_tokens] [program]      (defaults 10, 256 and the program built beside it)
//
// Each request starts 20 ms after the one before ended (VARNO_BENCH_SETTLE_MS sets another pause).
// It starts the program (which needs the bundled server beside it) on a temporary $HOME, so it binds
// 127.0.0.1:9518: run it inside a network namespace of its own.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/gguf_writer.h"
#include "support/test_client.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace platform = varno::platform;
namespace t = varno::testing;

// One request; status 0 when it failed (the program not listening yet).
t::CurlResult request(const std::string& method, const std::string& url, const std::string& body = {}) {
  try {
    return t::curl_request(method, url, {"Content-Type: application/json"}, body, 30000);
  } catch (const std::exception&) {
    return {};
  }
}

// One streamed turn: the time of the first and the last text piece and of the end, and how many pieces
// came.
struct Turn {
  double first_ms = 0;
  double last_ms = 0;
  double total_ms = 0;
  int pieces = 0;
  // Pieces per second from the first to the last: the stream's own pace, without the prompt's time
  // before it or the closing after it.
  double rate() const {
    return pieces > 1 && last_ms > first_ms ? (pieces - 1) * 1000.0 / (last_ms - first_ms) : 0;
  }
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Reads "data: " lines as they arrive; `piece` says whether a payload carries a text piece.
// `authorization` is a whole header line, or empty.
Turn stream(const std::string& url, const std::string& body, bool (*piece)(const std::string&),
            const std::string& authorization = {}) {
  std::vector<std::string> headers = {"Content-Type: application/json"};
  if (!authorization.empty()) headers.push_back(authorization);
  std::string pending;
  Turn turn;
  const auto start = Clock::now();
  t::curl_stream(url, headers, body, [&](std::string_view data) {
    pending += data;
    for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      if (line.rfind("data: ", 0) != 0 || !piece(line.substr(6))) continue;
      turn.last_ms = ms_since(start);
      if (turn.pieces++ == 0) turn.first_ms = turn.last_ms;
    }
  });
  turn.total_ms = ms_since(start);
  return turn;
}

bool server_piece(const std::string& payload) {
  if (payload == "[DONE]") return false;
  const auto chunk = json::parse(payload, nullptr, false);
  if (!chunk.is_object() || !chunk.contains("choices") || chunk["choices"].empty()) return false;
  const auto& delta = chunk["choices"][0]["delta"];
  return delta.is_object() && delta.contains("content") && delta["content"].is_string() &&
         !delta["content"].get<std::string>().empty();
}

bool agent_piece(const std::string& payload) {
  const auto event = json::parse(payload, nullptr, false);
  return event.is_object() && event.value("type", "") == "token";
}

using varno::bench::median;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int max_tokens = argc > 2 ? std::max(1, std::atoi(argv[2])) : 256;
  const fs::path program = argc > 3 ? fs::absolute(argv[3]) : fs::path(VARNO_PROGRAM);
  if (!fs::is_regular_file(program.parent_path() / "binaries" / "llama" / "llama-server")) {
    std::fprintf(stderr, "no bundled llama-server beside %s\n", program.c_str());
    return 1;
  }
  char home_template[] = "/tmp/varno-inference-bench-XXXXXX";
  const fs::path home = ::mkdtemp(home_template);
  t::write_tiny_llama_model(home / "tiny.gguf", false);

  platform::SpawnOptions options;
  options.program = program;
  options.pipe_stdout = false;
  options.pipe_stderr = false;
  options.extra_env = {"HOME=" + home.string(), "VARNO_HUB_BASE_URL=none"};
  auto varno = platform::Child::spawn(options);
  const std::string api = "http://127.0.0.1:9518";
  int exit_code = 1;
  t::eventually([&] { return request("GET", api + "/api/runtime/status").status == 200; },
                std::chrono::seconds(5));
  const json start = {{"modelPath", (home / "tiny.gguf").string()},
                      {"modelId", "bench/tiny-llama"},
                      {"quantLabel", "F32"},
                      {"nGpuLayers", 0},
                      {"contextLength", 4096},
                      {"runtimeArgs", {"-t", "1"}}};
  request("POST", api + "/api/runtime/start", start.dump());
  json status;
  t::eventually(
      [&] {
        status = json::parse(request("GET", api + "/api/runtime/status").body, nullptr, false);
        return status.is_object() && status["data"]["kind"] != "starting";
      },
      std::chrono::seconds(10));
  if (status.is_object())
    std::printf("tools offered: %s\n", status["data"].value("supportsTools", false) ? "yes" : "no");
  if (!status.is_object() || status["data"]["kind"] != "running") {
    std::fprintf(stderr, "the server did not come up: %s\n", status.dump().c_str());
  } else {
    const std::string server =
        "http://127.0.0.1:" + std::to_string(status["data"]["port"].get<int>()) + "/v1/chat/completions";
    // The direct road carries the server's key, as the interface sends it.
    const json key = json::parse(request("GET", api + "/api/runtime/key").body, nullptr, false);
    const std::string auth = key.is_object() && key["data"].is_string()
                                 ? "Authorization: Bearer " + key["data"].get<std::string>()
                                 : "";
    // The same conversation on both roads; the agent sends the system prompt first as the server call does.
    const json messages = {{{"role", "system"}, {"content", "You are helpful."}},
                           {{"role", "user"}, {"content", "Tell me a story."}}};
    const json direct = {{"messages", messages}, {"max_tokens", max_tokens},
                         {"stream", true},       {"temperature", 0.7},
                         {"top_p", 0.95},        {"model", "varno"}};
    const json agent = {{"messages", {messages[1]}},
                        {"systemPrompt", "You are helpful."},
                        {"maxTokens", max_tokens},
                        {"temperature", 0.7},
                        {"topP", 0.95}};
    stream(server, direct.dump(), server_piece, auth);  // warm-up
    stream(api + "/api/chat/agent", agent.dump(), agent_piece);
    std::vector<double> d_rate, a_rate, d_first, a_first, ratio, added;
    // Each request starts a little after the one before ended, as a person's next message would come
    // much later: what a road leaves behind (a connection the program opens ahead of the next turn) is
    // done before the other road is timed.
    const char* settle_ms = std::getenv("VARNO_BENCH_SETTLE_MS");
    const auto pause = std::chrono::milliseconds(settle_ms != nullptr ? std::atoi(settle_ms) : 20);
    const auto settle = [pause] { std::this_thread::sleep_for(pause); };
    for (int r = 0; r < rounds; ++r) {
      settle();
      const Turn d = stream(server, direct.dump(), server_piece, auth);
      settle();
      const Turn a = stream(api + "/api/chat/agent", agent.dump(), agent_piece);
      d_rate.push_back(d.rate());
      a_rate.push_back(a.rate());
      d_first.push_back(d.first_ms);
      a_first.push_back(a.first_ms);
      ratio.push_back(a_rate.back() / d_rate.back());
      added.push_back(a.first_ms - d.first_ms);
      std::printf(
          "round %2d  direct %4d tokens %8.1f tok/s first %6.2f ms end %6.2f ms | agent %4d tokens %8.1f "
          "tok/s first %6.2f ms end %6.2f ms\n",
          r + 1, d.pieces, d_rate.back(), d.first_ms, d.total_ms, a.pieces, a_rate.back(), a.first_ms,
          a.total_ms);
    }
    std::printf("median    direct %.1f tok/s, agent %.1f tok/s, agent/direct %.3f\n", median(d_rate),
                median(a_rate), median(ratio));
    std::printf("median    first token: direct %.2f ms, agent %.2f ms, added by the agent stream %.2f ms\n",
                median(d_first), median(a_first), median(added));
    exit_code = 0;
  }
  request("POST", api + "/api/runtime/stop");
  ::kill(varno.pid(), SIGTERM);
  if (!varno.wait_for(std::chrono::seconds(5))) varno.kill();
  fs::remove_all(home);
  return exit_code;
}
