// The hardware and fit routes' handlers, called in-process as the router calls them: GET /api/hardware
// (one machine probe) and GET /api/fit/verdicts (the built-in catalog, one machine probe for all its
// verdicts). A real database on a temporary $HOME backs the state; nothing listens on a port.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "api/app_state.h"
#include "catalog/store.h"
#include "db/database.h"
#include "fit/endpoints.h"
#include "fit/fit_json.h"
#include "fit/machine_figures.h"
#include "fit/verdict_list.h"
#include "http/message.h"
#include "probe/endpoints.h"
#include "support/temp_home.h"

namespace {

varno::AppState& state() {
  static varno::testing::TempHome home;  // $HOME for the program's life, removed at the end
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
  varno::FitAnswers answers;
  for (auto _ : st) {
    auto res = varno::get_fit_verdicts(state(), req, answers);
    if (res.status != 200) st.SkipWithError("status not 200");
    benchmark::DoNotOptimize(res.shared_body);
  }
}
BENCHMARK(BM_GetFitVerdicts)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

// The steps of the verdicts route on their own: the catalog's load (the discovery cache looked for, the
// built-in one as checked once), the machine figures (one GPU probe and the memory figures), the
// estimates of the whole built-in catalog, and the list's JSON text.
void BM_LoadCatalog(benchmark::State& st) {
  state();
  for (auto _ : st) benchmark::DoNotOptimize(varno::load_shared_catalog());
}
BENCHMARK(BM_LoadCatalog)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_GatherMachineFigures(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(varno::gather_machine_figures());
}
BENCHMARK(BM_GatherMachineFigures)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

void BM_CatalogVerdicts(benchmark::State& st) {
  state();
  const auto catalog = varno::load_shared_catalog();
  const auto machine = varno::gather_machine_figures();
  for (auto _ : st) benchmark::DoNotOptimize(varno::catalog_verdicts(*catalog, {}, machine));
}
BENCHMARK(BM_CatalogVerdicts)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_WriteVerdicts(benchmark::State& st) {
  state();
  const auto verdicts =
      varno::catalog_verdicts(*varno::load_shared_catalog(), {}, varno::gather_machine_figures());
  for (auto _ : st) {
    std::string text;
    text.reserve(verdicts.size() * varno::kFitVerdictTextBytes);
    for (const auto& v : verdicts) varno::append_fit_verdict(text, v);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteVerdicts)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

// The list's body: kept:0 built anew (the available memory one byte different in each reading),
// kept:2 the kept text filled in for a new reading of the same figures, kept:1 the body kept for the
// reading (the answers within a tenth of a second).
void BM_VerdictListBody(benchmark::State& st) {
  const auto kept = st.range(0);
  state();
  const auto catalog = varno::load_shared_catalog();
  varno::MachineReading reading{varno::gather_machine_figures(), 1};
  varno::KeptVerdictList list;
  for (auto _ : st) {
    if (kept == 0) ++reading.figures.ram_available_bytes;
    if (kept != 1) ++reading.number;
    benchmark::DoNotOptimize(varno::verdict_list_body(list, catalog, {}, reading));
  }
}
BENCHMARK(BM_VerdictListBody)
    ->ArgName("kept")
    ->Arg(0)
    ->Arg(2)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// The catalog's load with a discovery cache (the built-in catalog's entries at a newer revision):
// watched:1, the path's watch asked (the file unchanged, so not read); watched:0, the same data folder
// reached through a link, which cannot be watched, so the file is read and compared with the text read
// before (the same here, so its parse serves again).
void BM_LoadCatalogFromCache(benchmark::State& st) {
  state();
  auto cache = *varno::load_shared_catalog();
  cache.revision = 1'700'000'000;
  varno::write_discovered_cache(cache);
  const std::string home = std::getenv("HOME");
  varno::testing::TempDir linked;
  if (st.range(0) == 0) {
    std::filesystem::create_directory_symlink(home, linked.path() / "home");
    setenv("HOME", (linked.path() / "home").c_str(), 1);
  }
  for (auto _ : st) benchmark::DoNotOptimize(varno::load_shared_catalog());
  setenv("HOME", home.c_str(), 1);
  std::remove(varno::discovered_cache_path().c_str());
}
BENCHMARK(BM_LoadCatalogFromCache)
    ->ArgName("watched")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
