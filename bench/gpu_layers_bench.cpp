// Where the fit's launch puts a model on the card, against the same server started by hand with every
// layer on it ("-ngl all"): the layers each server says it offloaded and the bytes it put on the device,
// and generation tokens per second of both, round by round in one run, with their ratio. The card is the
// tests' stand-in management library (one 24 GiB card, so the model fits fully) and the device the
// software Vulkan driver (lavapipe, GGML_VK_VISIBLE_DEVICES=0): it checks where the layers go, not the
// speed a real card gains (lavapipe is slower than the processor).
//
//   gpu_layers_bench [rounds] [tokens]      (defaults 5 and 64)
//
// It starts the program built beside it on a temporary $HOME, which binds 127.0.0.1:9518: run it inside
// a network namespace of its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "catalog/catalog.h"
#include "db/database.h"
#include "fakes/fake_gpu_tools.h"
#include "platform/process.h"
#include "runtime/free_port.h"
#include "support/eventually.h"
#include "support/gguf_writer.h"
#include "support/installed_row.h"
#include "support/server_report.h"
#include "support/temp_home.h"
#include "support/test_client.h"
#include "support/varno_process.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace t = varno::testing;
using namespace std::chrono_literals;

// Generation tokens per second of one greedy answer, as the server's /completion reports it.
double generation_rate(int port, const std::string& key, int tokens) {
  std::vector<std::string> headers = {"Content-Type: application/json"};
  if (!key.empty()) headers.push_back("Authorization: Bearer " + key);
  const auto r = t::curl_request("POST", "http://127.0.0.1:" + std::to_string(port) + "/completion", headers,
                                 json{{"prompt", "Once upon a time"},
                                      {"n_predict", tokens},
                                      {"temperature", 0},
                                      {"ignore_eos", true},
                                      {"cache_prompt", false}}
                                     .dump(),
                                 120000);
  if (r.status != 200) throw std::runtime_error("completion failed: " + r.body);
  return json::parse(r.body)["timings"]["predicted_per_second"].get<double>();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int tokens = argc > 2 ? std::atoi(argv[2]) : 64;
  const fs::path server = t::VarnoProcess::bundled_server();
  if (server.empty() || !fs::exists(server.parent_path() / "libggml-vulkan.so")) {
    std::fprintf(stderr, "gpu_layers_bench: needs the bundled server with its Vulkan backend\n");
    return 2;
  }
  try {
    t::TempDir home;
    // Embedding 256, 8 blocks and a vocabulary of about 2,200 tokens, in Q8_0: about 10 MB.
    t::RandomLlamaShape shape;
    shape.embedding = 256;
    shape.heads = 8;
    shape.kv_heads = 4;
    shape.feed_forward = 512;
    shape.blocks = 8;
    shape.extra_tokens = 2000;
    shape.q8_0 = true;
    const fs::path model = home.path() / "models" / "bench.gguf";
    t::write_file(model, t::random_llama_model_bytes(shape, false));
    const fs::path fit_log = home.path() / "fit-launch.log";
    const fs::path hand_log = home.path() / "by-hand.log";
    {
      fs::create_directories(home.path() / ".varno" / "catalog");
      varno::Database::open_file(home.path() / ".varno" / "varno.db")
          ->upsert_installed(t::installed_row("bench", "bench/model", "Q8_0", model));
      varno::CatalogEntry entry;
      entry.id = "bench/model";
      entry.family = "Bench";
      entry.arch.architecture = "llama";
      entry.quants = {{"Q8_0",
                       fs::file_size(model),
                       std::string(64, '0'),
                       "http://127.0.0.1:1/",
                       {"-t", "1", "--log-file", fit_log.string()}}};
      varno::Catalog catalog;
      catalog.revision = 1000;
      catalog.source = "huggingface";
      catalog.entries.push_back(entry);
      t::write_file(home.path() / ".varno" / "catalog" / "discovered.json",
                    varno::serialize_catalog(catalog));
    }

    t::FakeNvml nvml(t::one_gpu_fixture());
    t::ScopedEnv device("GGML_VK_VISIBLE_DEVICES", "0");
    t::VarnoProcess varno({"VARNO_NVML_LIBRARY=" + t::FakeNvml::library()}, home.path(), true,
                          t::VarnoProcess::bundled_program());
    const std::string api = t::VarnoProcess::base_url();
    const auto started = t::curl_request("POST", api + "/api/runtime/load/bench?ctx=512");
    if (started.status != 200) throw std::runtime_error("load failed: " + started.body);
    json status;
    if (!t::eventually(
            [&] {
              status = json::parse(t::curl_request("GET", api + "/api/runtime/status").body)["data"];
              return status["kind"] != "starting";
            },
            120s, 50ms) ||
        status["kind"] != "running") {
      throw std::runtime_error("the fit's launch did not come up: " + status.dump());
    }
    const int fit_port = status["port"].get<int>();
    const std::string key = json::parse(t::curl_request("GET", api + "/api/runtime/key").body)["data"];

    varno::platform::SpawnOptions by_hand;
    by_hand.program = server;
    const std::uint16_t hand_port = varno::pick_free_port();
    by_hand.args = {"-m",         model.string(),
                    "-ngl",       "all",
                    "-c",         "512",
                    "-t",         "1",
                    "--host",     "127.0.0.1",
                    "--port",     std::to_string(hand_port),
                    "--log-file", hand_log.string()};
    auto hand = varno::platform::Child::spawn(by_hand);
    if (!t::eventually(
            [&] {
              try {
                const auto url = "http://127.0.0.1:" + std::to_string(hand_port) + "/health";
                return t::curl_request("GET", url).status == 200;
              } catch (const std::exception&) {
                return false;  // not listening yet
              }
            },
            120s, 50ms)) {
      throw std::runtime_error("the server started by hand did not come up");
    }

    const auto fit = t::placement_in_log(fit_log), all = t::placement_in_log(hand_log);
    const auto said = [](const std::string& s) { return s.empty() ? "(not in its log)" : s.c_str(); };
    std::printf("fit's launch (-ngl %d): offloaded %s layers, %.2f MiB on the device\n",
                status["nGpuLayers"].get<int>(), said(fit.offloaded), fit.device_mib);
    std::printf("by hand (-ngl all):   offloaded %s layers, %.2f MiB on the device\n", said(all.offloaded),
                all.device_mib);
    std::vector<double> fit_rates, hand_rates, ratios;
    generation_rate(fit_port, key, 8);  // warm both the same way
    generation_rate(hand_port, "", 8);
    for (int r = 1; r <= rounds; ++r) {
      const bool fit_first = r % 2 == 1;
      double a = 0, b = 0;
      if (fit_first) a = generation_rate(fit_port, key, tokens);
      b = generation_rate(hand_port, "", tokens);
      if (!fit_first) a = generation_rate(fit_port, key, tokens);
      fit_rates.push_back(a);
      hand_rates.push_back(b);
      ratios.push_back(a / b);
      std::printf("round %d: fit's launch %.1f tok/s, by hand %.1f tok/s, ratio %.3f\n", r, a, b, a / b);
    }
    std::printf("median: fit's launch %.1f tok/s, by hand %.1f tok/s, ratio %.3f\n",
                varno::bench::median(fit_rates), varno::bench::median(hand_rates),
                varno::bench::median(ratios));
    hand.kill();
    t::stop_runtime();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gpu_layers_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
