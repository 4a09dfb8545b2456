#include "runtime/server_layers.h"

#include <gtest/gtest.h>

#include <limits>

namespace varno {
namespace {

// Eight blocks of 100 bytes of weights and 50 of KV cache each, and a 300-byte output layer.
LocalModel eight_blocks() {
  LocalModel m;
  m.geometry.architecture = "llama";
  m.geometry.block_count = 8;
  m.per_block_bytes = 100;
  m.output_layer_bytes = 300;
  return m;
}

FitVerdict verdict_of(FitVerdictKind kind, std::int32_t layers, bool modelled = true) {
  FitVerdict v;
  v.verdict = kind;
  v.n_gpu_layers = layers;
  v.per_block_bytes = 100;
  if (modelled) {
    v.breakdown = FitBreakdown{};
    v.breakdown->kv_bytes = 400;
  }
  return v;
}

// A card whose GPU budget (free VRAM after the display headroom and the buffers) is `budget` bytes.
MachineFigures card_with_budget(std::uint64_t budget) {
  return {budget + kMinDisplayHeadroomBytes + kBufferBytes, 0, 64ull << 30, 64ull << 30};
}

TEST(ServerLayers, TheFitsBlocksWithTheOutputLayer) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* what;
    FitVerdict verdict;
    std::uint64_t budget;
    ServerLayers want;
  } cases[] = {
      {"fits fully: every block and the output layer",
       verdict_of(FitVerdictKind::fits_fully, 8),
       0,
       {9, false}},
      {"fits tight", verdict_of(FitVerdictKind::fits_tight, 8), 0, {9, false}},
      {"a count at the top of the range", verdict_of(FitVerdictKind::fits_fully, kMax), 0, {kMax, false}},
      // 4 blocks of 150 bytes, then the 300-byte output layer: just room for it, or one byte short.
      {"split, the output layer fits beside", verdict_of(FitVerdictKind::gpu_cpu_split, 4), 900, {5, false}},
      {"split, no room for the output layer", verdict_of(FitVerdictKind::gpu_cpu_split, 4), 899, {5, true}},
      {"split, not even the blocks' room", verdict_of(FitVerdictKind::gpu_cpu_split, 4), 10, {5, true}},
      // Unverified: weights alone, 100 bytes a block.
      {"unverified, room for the output layer",
       verdict_of(FitVerdictKind::unverified_arch, 3, false),
       600,
       {4, false}},
      {"unverified, none", verdict_of(FitVerdictKind::unverified_arch, 3, false), 599, {4, true}},
      {"unverified, no layer", verdict_of(FitVerdictKind::unverified_arch, 0, false), 0, {0, false}},
      {"processor only", verdict_of(FitVerdictKind::cpu_only, 0), 1000, {0, false}},
      {"exceeds the machine", verdict_of(FitVerdictKind::exceeds_machine, 0), 1000, {0, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_layers(c.verdict, eight_blocks(), card_with_budget(c.budget)), c.want) << c.what;
  }
}

}  // namespace
}  // namespace varno
