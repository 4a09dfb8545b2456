#include "runtime/model_load.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "catalog/store.h"
#include "db/database.h"
#include "fit/local_fit.h"
#include "standin_env.h"
#include "support/gguf_writer.h"
#include "support/installed_row.h"

namespace varno {
namespace {

using namespace testing;
constexpr std::uint64_t kGiB = 1ull << 30;

const MachineFigures kWithGpu{20 * kGiB, 24 * kGiB, 32 * kGiB, 64 * kGiB};
const MachineFigures kNoGpu{0, 0, 32 * kGiB, 64 * kGiB};

class ModelLoad : public ::testing::Test {
 protected:
  ModelLoad() {
    env.unset("VARNO_RUNTIME_VERSION");
    std::filesystem::create_directories(home.data_dir());
    db = Database::open_file(home.data_dir() / "varno.db");
  }

  // An installed row `id` for `model_id`, its file written by `write`.
  std::string install(const std::string& id, const std::string& model_id, const std::string& arch,
                      bool huge = false, bool write = true) {
    return install_small_model(*db, home.path() / "models", id, model_id, arch, huge, write).string();
  }

  // A discovery cache newer than the built-in catalog, with an entry for "tiny-model".
  void catalog_entry(std::optional<std::string> min_version, std::vector<std::string> args) {
    Catalog c = load_catalog();
    CatalogEntry e = c.entries.front();
    e.id = "tiny-model";
    e.arch.runtime_min_version = std::move(min_version);
    e.quants.front().label = "Q4_K_M";
    e.quants.front().runtime_args = std::move(args);
    c.entries.push_back(e);
    c.revision += 1;
    write_discovered_cache(c);
  }

  std::string refusal(const std::string& id, const FitQuery& q = {}, const MachineFigures& m = kWithGpu) {
    try {
      prepare_model_load(*db, id, q, m);
    } catch (const Error& e) {
      return e.what();
    }
    return "(no refusal)";
  }

  TempHome home;
  TestEnv env;
  std::shared_ptr<Database> db;
};

TEST_F(ModelLoad, SettingsFromTheRowTheVerdictAndTheCatalog) {
  const auto path = install("tiny", "tiny-model", "llama");
  catalog_entry(std::nullopt, {"--flash-attn", "-c", "99"});
  auto s = prepare_model_load(*db, "tiny", {}, kWithGpu);
  EXPECT_EQ(s.model_path, path);
  EXPECT_EQ(s.model_id, "tiny-model");
  EXPECT_EQ(s.quant_label, "Q4_K_M");
  EXPECT_EQ(s.context_length, 4096u);
  EXPECT_EQ(s.kv_type_bytes, 2);
  EXPECT_EQ(s.n_gpu_layers, 3);  // fits fully: every block and the output layer
  EXPECT_FALSE(s.output_on_processor);
  EXPECT_EQ(s.runtime_args, (std::vector<std::string>{"--flash-attn", "-c", "99"}));  // filtered at start

  s = prepare_model_load(*db, "tiny", FitQuery{8192, 0}, kNoGpu);
  EXPECT_EQ(s.context_length, 8192u);
  EXPECT_EQ(s.kv_type_bytes, 1);
  EXPECT_EQ(s.n_gpu_layers, 0);  // CPU only
}

TEST_F(ModelLoad, LayerCountFollowsTheVerdictOrOffloadsAllWithout) {
  // The architecture check folds case, the estimate does not: an unverified verdict's own count.
  const auto odd = install("odd", "odd-model", "LLaMA");
  const auto verdict = estimate_local_fit("odd-model", "Q4_K_M", odd, 4096, 2, kWithGpu);
  ASSERT_EQ(verdict.verdict, FitVerdictKind::unverified_arch);
  EXPECT_EQ(prepare_model_load(*db, "odd", {}, kWithGpu).n_gpu_layers, verdict.n_gpu_layers + 1);

  // A deleted file passes the checks and offloads everything; an adopted model has no catalog entry.
  install("gone", "llama3:8b", "llama", false, false);
  const auto s = prepare_model_load(*db, "gone", {}, kWithGpu);
  EXPECT_EQ(s.n_gpu_layers, kAllLayersOnGpu);
  EXPECT_TRUE(s.runtime_args.empty());
}

// A split keeps the GPU within the fit's budget: the fit budgets blocks alone, and an output layer of
// eleven blocks' bytes (a large vocabulary) stays on the processor unless the budget has room for it.
TEST_F(ModelLoad, ASplitKeepsTheOutputLayerWithinTheBudget) {
  const auto path = home.path() / "models" / "wide.gguf";
  std::filesystem::create_directories(path.parent_path());
  GgufWriter w;
  w.kv("general.architecture", gguf_string("llama"))
      .kv("llama.block_count", gguf_u32(8))
      .kv("llama.embedding_length", gguf_u32(4096))
      .kv("llama.attention.head_count", gguf_u32(32))
      .kv("llama.attention.head_count_kv", gguf_u32(8))
      .tensor("token_embd.weight", {4096, 32000}, 12, 0)
      .tensor("output_norm.weight", {4096}, 0, 0)
      .tensor("output.weight", {4096, 32000}, 14, 0);  // Q6_K: 107,520,000 bytes
  for (int b = 0; b < 8; ++b) w.tensor("blk." + std::to_string(b) + ".attn_q.weight", {4096, 4096}, 12, 0);
  w.write(path);
  db->upsert_installed(installed_row("wide", "wide-model", "Q4_K_M", path));

  // A block is 9,437,184 bytes of weights and 16,777,216 of KV cache at 4096 tokens.
  const auto card = [](std::uint64_t budget) {
    return MachineFigures{budget + kMinDisplayHeadroomBytes + kBufferBytes, 0, 32 * kGiB, 64 * kGiB};
  };
  struct Case {
    std::uint64_t budget;
    std::int32_t blocks, layers;
    bool output_on_processor;
  } cases[] = {
      {110'000'000, 4, 5, true},   // four blocks; the output layer would take the device past the budget
      {320'000'000, 8, 9, false},  // every block, and room for the output layer beside them
  };
  for (const auto& c : cases) {
    const auto verdict = estimate_local_fit("wide-model", "Q4_K_M", path, 4096, 2, card(c.budget));
    ASSERT_EQ(verdict.verdict, FitVerdictKind::gpu_cpu_split) << c.budget;
    EXPECT_EQ(verdict.n_gpu_layers, c.blocks) << c.budget;
    const auto s = prepare_model_load(*db, "wide", {}, card(c.budget));
    EXPECT_EQ(s.n_gpu_layers, c.layers) << c.budget;
    EXPECT_EQ(s.output_on_processor, c.output_on_processor) << c.budget;
  }
}

TEST_F(ModelLoad, Refusals) {
  install("moe", "moe-model", "qwen3moe");
  install("big", "tiny-model", "llama", true);
  EXPECT_EQ(refusal("nobody"), "installed model not found");
  EXPECT_EQ(
      refusal("moe"),
      "architecture 'qwen3moe' needs a newer llama.cpp runtime than the bundled one (OLL-6) — not launching");
  const auto big = refusal("big", FitQuery{2048, std::nullopt});
  const std::string prefix = "'tiny-model' exceeds this machine's VRAM + RAM at ctx 2048 — not launching. ";
  ASSERT_EQ(big.rfind(prefix, 0), 0u) << big;
  const auto path = home.path() / "models" / "big.gguf";
  EXPECT_EQ(big.substr(prefix.size()),
            estimate_local_fit("tiny-model", "Q4_K_M", path, 2048, 2, kWithGpu).explainability);
}

TEST_F(ModelLoad, MinimumRuntimeVersionByItsDigits) {
  install("tiny", "tiny-model", "llama");
  catalog_entry("b4000", {});
  EXPECT_EQ(
      refusal("tiny"),
      "'tiny-model' declares runtimeMinVersion b4000 but the bundled runtime version is unknown — refusing "
      "to launch (set VARNO_RUNTIME_VERSION)");
  struct Case {
    const char* current;
    bool refused;
  } cases[] = {{"b3990", true}, {"b4000", false}, {"b4001", false}, {"release", false}};
  for (const auto& c : cases) {
    env.set("VARNO_RUNTIME_VERSION", c.current);
    const auto text = refusal("tiny");
    if (c.refused) {
      EXPECT_EQ(text,
                std::string("'tiny-model' needs llama.cpp runtime >= b4000 but the bundled runtime is ") +
                    c.current + " — needs newer runtime (RUN-1)");
    } else {
      EXPECT_EQ(text, "(no refusal)") << c.current;
    }
  }
  catalog_entry("1.9.0", {});
  env.set("VARNO_RUNTIME_VERSION", "1.10");
  EXPECT_NE(refusal("tiny").find("(RUN-1)"), std::string::npos);
}

}  // namespace
}  // namespace varno
