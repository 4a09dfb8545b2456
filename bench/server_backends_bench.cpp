// Builds of the inference server side by side on one generated model: tokens per second of prompt
// reading and of generation, as each server's /completion reports them, every server started once and
// asked in turn, round by round, in one run. The first server is the yardstick of the ratios.
//
//   server_backends_bench [--rounds N] [--tokens N] [--prompt N] [--threads N] [--ngl N]
//                         [--cpu-variants NAME,...] [--small] [LABEL=PATH ...]
//
// Defaults: 5 rounds, 128 generated tokens after a 256-token prompt, 4 threads, -ngl 0, the model of
// 1024 embedding and 8 blocks in Q8_0 (about 100 MB; --small: the tests' tiny model). The servers: each
// LABEL=PATH given (for example old=/tmp/old-llama-server, a static CPU build), then the bundled one
// built beside the program, then, for each name of --cpu-variants (x64, sse42, haswell, zen4, ...), the
// bundled one again in a temporary folder holding only that CPU backend: what a build of one variant
// would give. Each line names the CPU backend the server loaded. With --ngl above 0 and a Vulkan device
// (GGML_VK_VISIBLE_DEVICES=0 for lavapipe) the bundled server offloads to it.
//
// Servers listen on 127.0.0.1 ports the system picks; nothing else is started.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "platform/line_reader.h"
#include "platform/process.h"
#include "runtime/free_port.h"
#include "support/eventually.h"
#include "support/gguf_writer.h"
#include "support/test_client.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace platform = varno::platform;

struct Options {
  int rounds = 5, tokens = 128, prompt = 256, threads = 4, ngl = 0;
  bool small = false;
  std::vector<std::string> cpu_variants;
  std::vector<std::pair<std::string, fs::path>> servers;
};

struct Server {
  std::string label;
  fs::path program;
  std::uint16_t port = 0;
  std::optional<platform::Child> child;
  std::unique_ptr<platform::LineReader> reader;
  std::shared_ptr<std::mutex> log_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> log = std::make_shared<std::string>();  // protected by *log_mu
  std::string backend = "(not in its log)";
  std::vector<double> prompt_rates, gen_rates;

  std::string log_text() const {
    std::lock_guard lock(*log_mu);
    return *log;
  }
};

using varno::bench::median;

// The bundled server in a folder of its own with only the CPU backend `variant` beside it.
fs::path one_variant_copy(const fs::path& bundled, const std::string& variant, const fs::path& under) {
  const fs::path dir = under / ("cpu-" + variant);
  fs::create_directories(dir);
  const fs::path wanted = "libggml-cpu-" + variant + ".so";
  if (!fs::is_regular_file(bundled.parent_path() / wanted)) {
    throw std::runtime_error("no " + wanted.string() + " beside " + bundled.string());
  }
  for (const auto& e : fs::directory_iterator(bundled.parent_path())) {
    const std::string name = e.path().filename().string();
    const bool cpu_backend = name.rfind("libggml-cpu-", 0) == 0;
    if (name == "libggml-vulkan.so" || (cpu_backend && e.path().filename() != wanted)) continue;
    fs::copy_file(e.path(), dir / name, fs::copy_options::overwrite_existing);
  }
  return dir / bundled.filename();
}

bool start(Server& s, const fs::path& model, const Options& o) {
  s.port = varno::pick_free_port();
  platform::SpawnOptions spawn;
  spawn.program = s.program;
  spawn.args = {"-m",     model.string(),
                "-ngl",   std::to_string(o.ngl),
                "-c",     "2048",
                "--host", "127.0.0.1",
                "--port", std::to_string(s.port),
                "-t",     std::to_string(o.threads),
                "-lv",    "4"};
  spawn.pipe_stdout = false;  // -lv 4: the server names the CPU backend it loaded
  spawn.guarded = true;
  s.child.emplace(platform::Child::spawn(spawn));
  s.reader = std::make_unique<platform::LineReader>(s.child->take_stderr(),
                                                    [mu = s.log_mu, log = s.log](std::string line) {
                                                      std::lock_guard lock(*mu);
                                                      *log += line + "\n";
                                                    });
  const std::string health = "http://127.0.0.1:" + std::to_string(s.port) + "/health";
  bool healthy = false;
  varno::testing::eventually(
      [&] {
        try {
          healthy = varno::testing::curl_request("GET", health).status == 200;
        } catch (const std::exception&) {
        }
        return healthy || s.child->try_wait().has_value();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(50));
  if (!healthy) return false;  // no 200 from /health in 60 s, or the server ended
  const std::string log = s.log_text();
  const std::string mark = "loaded CPU backend from ";
  if (const auto at = log.find(mark); at != std::string::npos) {
    const auto end = log.find('\n', at);
    s.backend = fs::path(log.substr(at + mark.size(), end - at - mark.size())).filename().string();
  }
  return true;
}

// One completion with a fixed count of generated tokens; the server's own timings.
bool measure(Server& s, const std::string& prompt, const Options& o) {
  const json body = {{"prompt", prompt},
                     {"n_predict", o.tokens},
                     {"temperature", 0},
                     {"cache_prompt", false},
                     {"ignore_eos", true}};
  varno::testing::CurlResult r;
  try {
    r = varno::testing::curl_request("POST", "http://127.0.0.1:" + std::to_string(s.port) + "/completion",
                                     {"Content-Type: application/json"}, body.dump(), 600000);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", s.label.c_str(), e.what());
    return false;
  }
  const auto answer = json::parse(r.body, nullptr, false);
  if (r.status != 200 || !answer.is_object() || !answer.contains("timings")) {
    std::fprintf(stderr, "%s: status %ld: %s\n", s.label.c_str(), r.status, r.body.substr(0, 200).c_str());
    return false;
  }
  s.prompt_rates.push_back(answer["timings"].value("prompt_per_second", 0.0));
  s.gen_rates.push_back(answer["timings"].value("predicted_per_second", 0.0));
  return true;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto number = [&] { return i + 1 < argc ? std::max(0, std::atoi(argv[++i])) : 0; };
    if (a == "--rounds")
      o.rounds = std::max(1, number());
    else if (a == "--tokens")
      o.tokens = std::max(1, number());
    else if (a == "--prompt")
      o.prompt = std::max(1, number());
    else if (a == "--threads")
      o.threads = std::max(1, number());
    else if (a == "--ngl")
      o.ngl = number();
    else if (a == "--small")
      o.small = true;
    else if (a == "--cpu-variants" && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      for (std::string v; std::getline(list, v, ',');) {
        if (!v.empty()) o.cpu_variants.push_back(v);
      }
    } else if (const auto eq = a.find('='); eq != std::string::npos && eq > 0) {
      o.servers.emplace_back(a.substr(0, eq), fs::absolute(a.substr(eq + 1)));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  const fs::path bundled = VARNO_BUNDLED_SERVER;
  if (!fs::is_regular_file(bundled)) {
    std::fprintf(stderr, "no bundled server at %s\n", bundled.c_str());
    return 1;
  }
  char dir_template[] = "/tmp/varno-server-bench-XXXXXX";
  const fs::path work = ::mkdtemp(dir_template);
  varno::testing::RandomLlamaShape shape;
  if (!o.small) shape = {1024, 8, 16, 8, 2816, 2048, true};
  const fs::path model = work / "model.gguf";
  {
    const std::string bytes = varno::testing::random_llama_model_bytes(shape, false);
    std::ofstream(model, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  std::vector<Server> servers;
  auto add = [&](std::string label, fs::path program) {
    servers.emplace_back();
    servers.back().label = std::move(label);
    servers.back().program = std::move(program);
  };
  for (const auto& [label, path] : o.servers) add(label, path);
  add("bundled", bundled);
  for (const auto& v : o.cpu_variants) add("bundled, " + v + " only", one_variant_copy(bundled, v, work));

  // The tiny model's vocabulary spells ASCII characters, one token each.
  std::string prompt;
  for (int i = 0; static_cast<int>(prompt.size()) < o.prompt; ++i) prompt += "the quick brown fox "[i % 20];

  std::printf(
      "model: embedding %llu, %llu blocks, %s, %.1f MB; -t %d, -ngl %d, %d-token prompt, %d tokens, %d "
      "rounds\n",
      static_cast<unsigned long long>(shape.embedding), static_cast<unsigned long long>(shape.blocks),
      shape.q8_0 ? "Q8_0" : "F32", static_cast<double>(fs::file_size(model)) / 1e6, o.threads, o.ngl,
      o.prompt, o.tokens, o.rounds);
  int exit_code = 0;
  for (auto& s : servers) {
    if (!start(s, model, o)) {
      std::fprintf(stderr, "%s did not come up:\n%s\n", s.label.c_str(), s.log_text().c_str());
      exit_code = 1;
    }
  }
  if (exit_code == 0) {
    for (auto& s : servers) measure(s, prompt, o);  // warm-up, not counted
    for (auto& s : servers) s.prompt_rates.clear(), s.gen_rates.clear();
    for (int r = 0; r < o.rounds && exit_code == 0; ++r) {
      for (auto& s : servers) exit_code |= measure(s, prompt, o) ? 0 : 1;
    }
  }
  if (exit_code == 0) {
    const double prompt0 = median(servers[0].prompt_rates), gen0 = median(servers[0].gen_rates);
    std::printf("%-26s %-26s %13s %13s %12s %12s\n", "server", "CPU backend", "prompt tok/s", "gen tok/s",
                "prompt ratio", "gen ratio");
    for (const auto& s : servers) {
      const double p = median(s.prompt_rates), g = median(s.gen_rates);
      std::printf("%-26s %-26s %13.1f %13.1f %12.2f %12.2f\n", s.label.c_str(), s.backend.c_str(), p, g,
                  prompt0 > 0 ? p / prompt0 : 0, gen0 > 0 ? g / gen0 : 0);
    }
  }
  for (auto& s : servers) {
    if (s.child) s.child->kill();
    if (s.reader) s.reader->stop();
  }
  fs::remove_all(work);
  return exit_code;
}
