// The fit answers: the JSON form of a verdict, the query's effective values and refusals, the catalog
// verdicts' order and lookup, and the installed-model route against a real database.
#include "fit/endpoints.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "api/app_state.h"
#include "api/envelope.h"
#include "api/handler_failure.h"
#include "catalog/store.h"
#include "db/database.h"
#include "fit/fit_json.h"
#include "fit/verdict_list.h"
#include "http/message.h"
#include "json/writer.h"
#include "support/gguf_writer.h"
#include "support/temp_home.h"

namespace varno {
namespace {

using namespace varno::testing;

constexpr std::uint64_t G = 1'073'741'824;
const MachineFigures kNoGpu{0, 0, 16 * G, 32 * G};

ArchBlock llama(std::uint32_t context_length) {
  ArchBlock a;
  a.architecture = "llama";
  a.block_count = 16;
  a.head_count = 32;
  a.head_count_kv = 8;
  a.embedding_length = 2048;
  a.context_length = context_length;
  a.key_length = 64;
  a.value_length = 64;
  return a;
}

Quant quant(std::string label, std::uint64_t bytes) {
  Quant q;
  q.label = std::move(label);
  q.bytes = bytes;
  return q;
}

CatalogEntry entry(std::string id, std::uint32_t ctx, std::vector<Quant> quants) {
  CatalogEntry e;
  e.id = std::move(id);
  e.arch = llama(ctx);
  e.quants = std::move(quants);
  return e;
}

TEST(FitJson, ModelledAndUnverifiedVerdicts) {
  FitVerdict v;
  v.model_id = "llama-3-2-1b-instruct";
  v.quant_label = "Q4_K_M";
  v.context_length = 4096;
  v.kv_type_bytes = 2;
  v.verdict = FitVerdictKind::cpu_only;
  v.n_gpu_layers = 0;
  v.per_block_bytes = 0;
  v.breakdown = FitBreakdown{1, 2, kComputeBufferBytes, kCudaOverheadBytes, 0, 5, G, 2 * G, 0, 9};
  v.explainability = "No \"GPU\"";
  v.computed_at = *parse_rfc3339("2024-05-01T12:00:00.250Z");
  EXPECT_EQ(
      json::to_json(v),
      R"({"modelId":"llama-3-2-1b-instruct","quantLabel":"Q4_K_M","contextLength":4096,"kvTypeBytes":2,)"
      R"("verdict":"CPU_ONLY","nGpuLayers":0,"perBlockBytes":0,"breakdown":{"weightsBytes":1,"kvBytes":2,)"
      R"("computeBufferBytes":1073741824,"cudaOverheadBytes":524288000,"vramAvailBytes":0,"ramAvailBytes":5,)"
      R"("headroomDisplayBytes":1073741824,"headroomOsBytes":2147483648,"comfortMarginBytes":0,)"
      R"("totalNeedBytes":9},"explainability":"No \"GPU\"","computedAt":"2024-05-01T12:00:00.250Z"})");

  v.verdict = FitVerdictKind::unverified_arch;
  v.n_gpu_layers = -1;
  v.per_block_bytes.reset();
  v.breakdown.reset();
  v.computed_at = *parse_rfc3339("2024-05-01T12:00:00Z");
  const auto answer = respond_fit_verdict(v);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(
      answer.body,
      R"({"ok":true,"data":{"modelId":"llama-3-2-1b-instruct","quantLabel":"Q4_K_M","contextLength":4096,)"
      R"("kvTypeBytes":2,"verdict":"UNVERIFIED_ARCH","nGpuLayers":-1,"perBlockBytes":null,"breakdown":null,)"
      R"("explainability":"No \"GPU\"","computedAt":"2024-05-01T12:00:00Z"},"error":null})");
}

TEST(FitQuery, EffectiveValues) {
  struct {
    const char* query;
    std::optional<std::uint32_t> ctx;
    std::uint8_t kv;
  } cases[] = {
      {"", std::nullopt, 2},
      {"kvTypeBytes=0", std::nullopt, 1},
      {"kvTypeBytes=1", std::nullopt, 1},
      {"kvTypeBytes=2", std::nullopt, 2},
      {"kvTypeBytes=7", std::nullopt, 2},
      {"kvTypeBytes=255", std::nullopt, 2},
      {"ctx=0", 0u, 2},
      {"ctx=4294967295&kvTypeBytes=1", 4'294'967'295u, 1},
      {"other=x&ctx=512", 512u, 2},
      {"ctx=%32%30", 20u, 2},
  };
  for (const auto& c : cases) {
    const auto q = parse_fit_query(c.query);
    EXPECT_EQ(q.ctx, c.ctx) << c.query;
    EXPECT_EQ(q.effective_kv_type_bytes(), c.kv) << c.query;
  }
  EXPECT_EQ(parse_fit_query("").effective_context_length(4096), 4096u);
  EXPECT_EQ(parse_fit_query("ctx=0").effective_context_length(4096), 0u);
}

TEST(FitQuery, RefusedByTheHttpLayer) {
  for (const char* query : {"kvTypeBytes=256", "kvTypeBytes=300", "ctx=4294967296", "ctx=-1", "ctx=1.5",
                            "ctx=", "ctx=+5", "ctx=1&ctx=2", "kvTypeBytes=%zz"}) {
    try {
      parse_fit_query(query);
      ADD_FAILURE() << query << " was accepted";
    } catch (const http::Rejection& r) {
      EXPECT_EQ(r.status(), 400u) << query;
    }
  }
}

TEST(CatalogVerdicts, OnePerQuantisationInCatalogOrder) {
  Catalog catalog;
  catalog.entries = {entry("a", 8192, {quant("Q4", G), quant("Q8", 2 * G)}), entry("empty", 100, {}),
                     entry("b", 2048, {quant("F16", 3 * G)})};
  const auto defaults = catalog_verdicts(catalog, parse_fit_query(""), kNoGpu);
  ASSERT_EQ(defaults.size(), 3u);
  const std::pair<const char*, const char*> order[] = {{"a", "Q4"}, {"a", "Q8"}, {"b", "F16"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(defaults[i].model_id, order[i].first);
    EXPECT_EQ(defaults[i].quant_label, order[i].second);
    EXPECT_EQ(defaults[i].kv_type_bytes, 2);
    EXPECT_EQ(defaults[i].per_block_bytes, (std::uint64_t{i + 1} * G) / 16);  // weights / blocks
  }
  EXPECT_EQ(defaults[0].context_length, 8192u);
  EXPECT_EQ(defaults[2].context_length, 2048u);
  EXPECT_EQ(defaults[0].breakdown->weights_bytes, G);

  const auto asked = catalog_verdicts(catalog, parse_fit_query("ctx=0&kvTypeBytes=0"), kNoGpu);
  for (const auto& v : asked) {
    EXPECT_EQ(v.context_length, 0u);
    EXPECT_EQ(v.kv_type_bytes, 1);
    EXPECT_EQ(v.breakdown->kv_bytes, 0u);
  }
  EXPECT_TRUE(catalog_verdicts(Catalog{}, FitQuery{}, kNoGpu).empty());
  EXPECT_EQ(json::to_json(catalog_verdicts(Catalog{}, FitQuery{}, kNoGpu)), "[]");
}

TEST(CatalogVerdicts, SingleLookup) {
  Catalog catalog;
  // The first entry with the id lacks the label; the search goes on to the second one.
  catalog.entries = {entry("m", 1024, {quant("Q4", G)}),
                     entry("m", 2048, {quant("Q8", 2 * G), quant("Q8", 5 * G)})};
  const auto found = catalog_verdict(catalog, "m", "Q8", FitQuery{}, kNoGpu);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->context_length, 2048u);
  EXPECT_EQ(found->breakdown->weights_bytes, 2 * G);
  EXPECT_FALSE(catalog_verdict(catalog, "m", "q8", FitQuery{}, kNoGpu).has_value());
  EXPECT_FALSE(catalog_verdict(catalog, "M", "Q4", FitQuery{}, kNoGpu).has_value());
  EXPECT_FALSE(catalog_verdict(catalog, "m", "F16", FitQuery{}, kNoGpu).has_value());
}

// The tick clock of the kept-list tests: every reading is one nanosecond past the one before.
Timestamp tick() {
  static Timestamp t = *parse_rfc3339("2026-03-04T05:06:07.000000999Z");
  t += std::chrono::nanoseconds(1);
  return t;
}

// The list body as the route built it before anything was kept: every verdict built and written anew,
// its time the next tick (the times `tick` gives after `before`).
std::string fresh_list_body(const Catalog& catalog, const FitQuery& query, const MachineFigures& machine,
                            Timestamp before) {
  std::string body;
  json::Writer w(body);
  begin_ok_body(w);
  w.begin_array();
  for (auto v : catalog_verdicts(catalog, query, machine)) {
    before += std::chrono::nanoseconds(1);
    v.computed_at = before;
    std::string text;
    append_fit_verdict(text, v);
    w.raw(text);
  }
  w.end_array();
  finish_ok_body(w);
  return body;
}

// The kept list answers each request exactly as a fresh build would, whichever input changed since the
// request before: the memory figures (the available RAM within what the kept text holds for, at and
// just below a verdict's turn, at another GB figure), the GPU figures, the query, the catalog; each
// reading's answer carries the times of its filling.
TEST(VerdictList, EveryAnswerIsTheFreshBuildOfItsInputs) {
  Catalog first;
  first.entries = {entry("a", 8192, {quant("Q4", G), quant("Q8", 9 * G)}),
                   entry("b", 2048, {quant("F16", 3 * G)})};
  Catalog second = first;
  second.entries[1].quants[0].bytes = 40 * G;
  const auto a = std::make_shared<const Catalog>(first);
  const auto b = std::make_shared<const Catalog>(second);  // equal but for one size, another object
  MachineFigures more_ram = kNoGpu;
  more_ram.ram_available_bytes += 1024;
  MachineFigures gpu = kNoGpu;
  gpu.vram_total_bytes = 24 * G;
  gpu.vram_free_bytes = 20 * G;
  MachineFigures less_gpu = gpu;
  less_gpu.vram_free_bytes -= 4096;
  // The available RAM at which a's Q8 turns from EXCEEDS_MACHINE to CPU_ONLY, and just below it.
  std::optional<std::uint64_t> need;
  estimate_fit("a", "Q8", 9 * G, std::nullopt, first.entries[0].arch, 8192, 2, kNoGpu, Timestamp{}, &need);
  ASSERT_TRUE(need.has_value());
  MachineFigures at_need = kNoGpu;
  at_need.ram_available_bytes = *need + (kNoGpu.ram_available_bytes - ram_avail_bytes_of(kNoGpu));
  MachineFigures below_need = at_need;
  below_need.ram_available_bytes -= 1;
  EXPECT_EQ(catalog_verdicts(first, {}, at_need)[1].verdict, FitVerdictKind::cpu_only);
  EXPECT_EQ(catalog_verdicts(first, {}, below_need)[1].verdict, FitVerdictKind::exceeds_machine);
  MachineFigures other_gb = kNoGpu;
  other_gb.ram_available_bytes += G / 10;
  MachineFigures no_ram = kNoGpu;
  no_ram.ram_available_bytes = G;  // below the system's headroom

  const struct {
    std::shared_ptr<const Catalog> catalog;
    const char* query;
    MachineFigures machine;
  } steps[] = {
      {a, "", kNoGpu},
      {a, "", kNoGpu},
      {a, "", more_ram},
      {a, "", kNoGpu},
      {a, "", at_need},
      {a, "", below_need},
      {a, "", at_need},
      {a, "", other_gb},
      {a, "", no_ram},
      {a, "", kNoGpu},
      {a, "", gpu},
      {a, "", less_gpu},
      {a, "ctx=512", less_gpu},
      {a, "ctx=8192", less_gpu},
      {a, "", less_gpu},
      {a, "kvTypeBytes=0", less_gpu},
      {a, "kvTypeBytes=1", less_gpu},
      {a, "kvTypeBytes=2", less_gpu},
      {b, "kvTypeBytes=2", less_gpu},
      {a, "kvTypeBytes=2", less_gpu},
      {std::make_shared<const Catalog>(), "", kNoGpu},
      {a, "", kNoGpu},
  };
  KeptVerdictList kept;
  std::string previous;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& step = steps[i];
    const auto query = parse_fit_query(step.query);
    const MachineReading reading{step.machine, i + 1};
    const Timestamp before = tick();
    const std::string expected = fresh_list_body(*step.catalog, query, step.machine, before);
    const auto body = verdict_list_body(kept, step.catalog, query, reading, tick);
    EXPECT_EQ(*body, expected) << "step " << i;
    EXPECT_NE(expected, previous) << "step " << i;  // the times alone differ from one answer to the next
    previous = expected;
    // The body made for this reading answers it again, however the clock moved: the answer of that moment.
    tick();
    EXPECT_EQ(verdict_list_body(kept, step.catalog, query, reading, tick), body) << "step " << i;
    EXPECT_EQ(kept_verdict_list_body(kept, step.catalog, query, reading), body) << "step " << i;
  }
  // A later reading of the same figures is filled anew from the kept text, with times of its own.
  const MachineReading later{kNoGpu, std::size(steps) + 1};
  EXPECT_EQ(kept_verdict_list_body(kept, a, FitQuery{}, later), nullptr);
  const Timestamp before = tick();
  EXPECT_EQ(*verdict_list_body(kept, a, FitQuery{}, later, tick),
            fresh_list_body(*a, FitQuery{}, kNoGpu, before));
  // Figures of no recent reading (number 0) are filled for their request alone.
  const MachineReading unnumbered{kNoGpu, 0};
  const auto alone = verdict_list_body(kept, a, FitQuery{}, unnumbered, tick);
  EXPECT_NE(*verdict_list_body(kept, a, FitQuery{}, unnumbered, tick), *alone);
  EXPECT_EQ(kept_verdict_list_body(kept, a, FitQuery{}, unnumbered), nullptr);
  // Other inputs find nothing kept until a build.
  const MachineReading next{kNoGpu, std::size(steps) + 2};
  EXPECT_EQ(kept_verdict_list_body(kept, std::make_shared<const Catalog>(), FitQuery{}, next), nullptr);
  EXPECT_EQ(*verdict_list_body(kept, std::make_shared<const Catalog>(), FitQuery{}, next, tick),
            R"({"ok":true,"data":[],"error":null})");
}

// The figures of the last moments: taken again once they are older than a tenth of a second, and never
// read by a look at them.
TEST(RecentMachineFigures, AreReadAgainOnceOlderThanATenthOfASecond) {
  static int reads;
  static std::chrono::steady_clock::time_point now;
  reads = 0;
  now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  RecentMachineFigures figures(
      [] {
        MachineFigures m = kNoGpu;
        m.ram_available_bytes = static_cast<std::uint64_t>(++reads);
        return m;
      },
      [] { return now; });
  EXPECT_EQ(figures.fresh(), std::nullopt);
  EXPECT_EQ(figures.get().figures.ram_available_bytes, 1u);
  now += RecentMachineFigures::kMaxAge;
  EXPECT_EQ(figures.get().number, 1u);
  EXPECT_EQ(figures.fresh()->figures.ram_available_bytes, 1u);
  now += std::chrono::nanoseconds(1);
  EXPECT_EQ(figures.fresh(), std::nullopt);
  EXPECT_EQ(reads, 1);
  const MachineReading second = figures.get();
  EXPECT_EQ(second.figures.ram_available_bytes, 2u);
  EXPECT_EQ(second.number, 2u);
  EXPECT_EQ(figures.fresh()->number, 2u);
  EXPECT_EQ(reads, 2);
}

// The model ids of GET /api/fit/verdicts's answer (a fresh list route's when no answers are given).
std::vector<std::string> verdict_ids(const AppState& state, FitAnswers* given = nullptr) {
  http::Request req;
  req.method = "GET";
  req.path = "/api/fit/verdicts";
  FitAnswers fresh;
  const auto answer = get_fit_verdicts(state, req, given ? *given : fresh);
  EXPECT_EQ(answer.status, 200u) << answer.body_text();
  std::vector<std::string> out;
  const auto body = nlohmann::json::parse(answer.body_text());
  for (const auto& v : body["data"]) out.push_back(v["modelId"]);
  return out;
}

// The route sees a new, changed or removed discovery cache at once.
TEST(FitVerdictsRoute, ACacheFileChangeShowsInTheNextAnswer) {
  TempHome home;
  AppState state{Database::open(), nullptr, nullptr, nullptr};
  FitAnswers answers;
  const auto ids = [&] { return verdict_ids(state, &answers); };
  const auto builtin = ids();
  ASSERT_EQ(builtin.size(), 26u);
  EXPECT_EQ(ids(), builtin);

  Catalog cached;
  cached.revision = 1'000'000;
  cached.source = "huggingface";
  cached.entries = {entry("cached-a", 4096, {quant("Q4", G)})};
  write_discovered_cache(cached);
  EXPECT_EQ(ids(), std::vector<std::string>{"cached-a"});
  EXPECT_EQ(ids(), std::vector<std::string>{"cached-a"});
  cached.entries[0].id = "cached-b";  // the same length: only the bytes tell
  write_discovered_cache(cached);
  EXPECT_EQ(ids(), std::vector<std::string>{"cached-b"});
  cached.entries.push_back(entry("cached-c", 4096, {quant("Q8", G)}));
  write_discovered_cache(cached);
  EXPECT_EQ(ids(), (std::vector<std::string>{"cached-b", "cached-c"}));
  std::filesystem::remove(discovered_cache_path());
  EXPECT_EQ(ids(), builtin);
}

Catalog cached_catalog(std::string id) {
  Catalog c;
  c.revision = 1'000'000;
  c.source = "huggingface";
  c.entries = {entry(std::move(id), 4096, {quant("Q4", G)})};
  return c;
}

// The cache text as the refresh writes it, put in place by another writer.
void write_cache_in_place(const std::filesystem::path& file, const std::string& id) {
  write_file(file, serialize_catalog(cached_catalog(id), CatalogLayout::pretty("  ")));
}

// However the file or a folder of its path changes, the next answer is made of the cache as it is now;
// also where the path cannot be watched (the data folder reached through a link) and every load reads.
TEST(FitVerdictsRoute, EveryKindOfChangeToTheCacheShowsInTheNextAnswer) {
  namespace fs = std::filesystem;
  const std::vector<std::string> b{"cached-b"};
  const struct {
    const char* name;
    std::function<void(const fs::path& data)> change;  // data: the data folder
    bool builtin;                                      // the answer after: the built-in list, else cached-b
  } cases[] = {
      {"rewritten in place to the same length",
       [](const fs::path& data) { write_cache_in_place(data / "catalog/discovered.json", "cached-b"); },
       false},
      {"replaced by a rename", [](const fs::path&) { write_discovered_cache(cached_catalog("cached-b")); },
       false},
      {"removed", [](const fs::path& data) { fs::remove(data / "catalog/discovered.json"); }, true},
      {"cut short", [](const fs::path& data) { fs::resize_file(data / "catalog/discovered.json", 100); },
       true},
      {"its folder moved away", [](const fs::path& data) { fs::rename(data / "catalog", data / "gone"); },
       true},
      {"its folder replaced",
       [](const fs::path& data) {
         fs::rename(data / "catalog", data / "old");
         write_cache_in_place(data / "catalog/discovered.json", "cached-b");
       },
       false},
      {"the data folder replaced",
       [](const fs::path& data) {
         fs::rename(data, data.string() + "-old");
         write_cache_in_place(data / "catalog/discovered.json", "cached-b");
       },
       false},
  };
  for (const bool linked : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (linked ? ", through a link" : ""));
      TempHome home;
      // Through a link, the link is what gets replaced; the data folder lies elsewhere.
      TempDir elsewhere;
      fs::path data = home.data_dir();
      if (linked) {
        data = elsewhere.path() / "varno";
        fs::create_directories(data);
        fs::create_directory_symlink(data, home.data_dir());
      }
      AppState state{Database::open(), nullptr, nullptr, nullptr};
      FitAnswers answers;
      const auto builtin = verdict_ids(state, &answers);
      write_discovered_cache(cached_catalog("cached-a"));
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(verdict_ids(state, &answers), std::vector<std::string>{"cached-a"});
      c.change(data);
      EXPECT_EQ(verdict_ids(state, &answers), c.builtin ? builtin : b);
      EXPECT_EQ(verdict_ids(state, &answers), c.builtin ? builtin : b);
    }
  }
  // The link itself pointed elsewhere.
  TempHome home;
  TempDir one, two;
  std::filesystem::create_directory_symlink(one.path(), home.data_dir());
  AppState state{Database::open(), nullptr, nullptr, nullptr};
  FitAnswers answers;
  write_cache_in_place(one.path() / "catalog/discovered.json", "cached-a");
  write_cache_in_place(two.path() / "catalog/discovered.json", "cached-b");
  EXPECT_EQ(verdict_ids(state, &answers), std::vector<std::string>{"cached-a"});
  std::filesystem::remove(home.data_dir());
  std::filesystem::create_directory_symlink(two.path(), home.data_dir());
  EXPECT_EQ(verdict_ids(state, &answers), b);
}

class LocalFitRoute : public ::testing::Test {
 protected:
  TempHome home_;
  AppState state_{Database::open(), nullptr, nullptr, nullptr};

  void install(const std::string& id, const std::filesystem::path& path) {
    InstalledModel m;
    m.id = id;
    m.model_id = "model-a";
    m.quant_label = "Q4_K_M";
    m.path = path.string();
    m.bytes = 1;  // not used by the estimate
    m.installed_at = now_utc();
    state_.db->upsert_installed(m);
  }

  static http::Request request(const std::string& id, std::string query = "") {
    http::Request req;
    req.method = "GET";
    req.path = "/api/fit/local/" + id;
    req.query = std::move(query);
    req.params = {{"id", id}};
    return req;
  }
};

TEST_F(LocalFitRoute, AnswersAndFailures) {
  const auto file = home_.path() / "m.gguf";
  GgufWriter()
      .kv("general.architecture", gguf_string("llama"))
      .kv("llama.block_count", gguf_u32(2))
      .tensor("blk.0.attn_q.weight", {4096, 4096}, 12, 0)
      .write(file);
  install("ok", file);
  install("gone", home_.path() / "deleted.gguf");
  const auto noarch = home_.path() / "noarch.gguf";
  GgufWriter().kv("general.name", gguf_string("x")).write(noarch);
  install("noarch", noarch);

  const auto ok = nlohmann::json::parse(get_local_fit(state_, request("ok")).body);
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["data"]["modelId"], "model-a");
  EXPECT_EQ(ok["data"]["quantLabel"], "Q4_K_M");
  EXPECT_EQ(ok["data"]["contextLength"], 4096);
  EXPECT_EQ(ok["data"]["kvTypeBytes"], 2);
  EXPECT_EQ(ok["data"]["perBlockBytes"], 9'437'184 / 2);
  EXPECT_EQ(ok["data"]["breakdown"]["weightsBytes"], 9'437'184);

  const auto asked = nlohmann::json::parse(get_local_fit(state_, request("ok", "ctx=10&kvTypeBytes=9")).body);
  EXPECT_EQ(asked["data"]["contextLength"], 10);
  EXPECT_EQ(asked["data"]["kvTypeBytes"], 2);

  struct {
    const char* id;
    const char* error;
  } failures[] = {
      {"nobody", "installed model not found"},
      {"gone", "could not read GGUF for local verdict: No such file or directory"},
      {"noarch", "could not read GGUF for local verdict: no general.architecture in GGUF"},
  };
  for (const auto& f : failures) {
    const auto res = answer_or_failure([&] { return get_local_fit(state_, request(f.id)); });
    EXPECT_EQ(res.status, 500u) << f.id;
    EXPECT_EQ(res.body, std::string(R"({"ok":false,"data":null,"error":")") + f.error + "\"}") << f.id;
  }
  EXPECT_THROW(get_local_fit(state_, request("ok", "kvTypeBytes=300")), http::Rejection);
}

}  // namespace
}  // namespace varno
