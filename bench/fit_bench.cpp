// The hardware and fit routes' handlers, called in-process as the router calls them: GET /api/hardware
// (one machine probe) and GET /api/fit/verdicts (the built-in catalog, one machine probe for all its
// verdicts). A real database on a temporary $HOME backs the state; nothing listens on a port.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "api/app_state.h"
#include "db/database.h"
#include "fit/endpoints.h"
#include "http/message.h"
#include "probe/endpoints.h"

namespace {

// $HOME pointed at a fresh folder for the program's life, removed at the end.
struct TemporaryHome {
  TemporaryHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varno-fit-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    ::setenv("HOME", path.c_str(), 1);
  }
  ~TemporaryHome() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

varno::AppState& state() {
  static TemporaryHome home;
  static varno::AppState s{varno::Database::open(), nullptr, nullptr, nullptr};
  return s;
}

varno::http::Request get(std::string path) {
  varno::http::Request req;
  req.method = "GET";
  req.target = path;
  req.path = std::move(path);
  return req;
}

void BM_GetHardware(benchmark::State& st) {
  const auto req = get("/api/hardware");
  for (auto _ : st) {
    auto res = varno::get_hardware(state(), req);
    if (res.status != 200) st.SkipWithError("status not 200");
    benchmark::DoNotOptimize(res.body);
  }
}
BENCHMARK(BM_GetHardware)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_GetFitVerdicts(benchmark::State& st) {
  const auto req = get("/api/fit/verdicts");
  for (auto _ : st) {
    auto res = varno::get_fit_verdicts(state(), req);
    if (res.status != 200) st.SkipWithError("status not 200");
    benchmark::DoNotOptimize(res.body);
  }
}
BENCHMARK(BM_GetFitVerdicts)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
