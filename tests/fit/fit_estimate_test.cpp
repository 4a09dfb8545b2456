// The fit estimate as a table: each verdict of the ladder, its equality limits, the split whose rest
// does not fit in RAM, the unverified path, the explanation texts, and inputs crafted to overflow.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "fit/fit_verdict.h"

namespace varno {
namespace {

constexpr std::uint64_t G = 1'073'741'824;
// Stands both for a weight size near the top of the range and for the result the estimate must
// hold at when a sum or product would pass 64 bits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Builds a model description whose defaults give round KV figures: the head dimension is 4096 / 32
// = 128, so 32 blocks * 4096 tokens * 8 KV heads * (128 + 128) * 2 bytes is 536,870,912. Changing
// a default shifts the expected bytes in every table that relies on it.
ArchBlock geometry(std::string arch, std::optional<std::string> attention = std::nullopt,
                   std::uint32_t blocks = 32, std::uint32_t heads = 32, std::uint32_t kv_heads = 8,
                   std::uint32_t embedding = 4096, std::optional<std::uint32_t> key = std::nullopt,
                   std::optional<std::uint32_t> value = std::nullopt) {
  ArchBlock g;
  g.architecture = std::move(arch);
  g.attention_type = std::move(attention);
  g.block_count = blocks;
  g.head_count = heads;
  g.head_count_kv = kv_heads;
  g.embedding_length = embedding;
  g.context_length = 999;  // never read
  g.key_length = key;
  g.value_length = value;
  return g;
}

// VRAM free, VRAM total, RAM available, RAM total.
const MachineFigures kGpu8{8 * G, 8 * G, 16 * G, 32 * G};     // vramAvail 7 GiB, ramAvail 12.8 GiB
// A tenth of the 24 GiB total is held back from the free figure: 20 - 2.4 = 17.6 GiB. RAM works
// the same way, 16 - 3.2 = 12.8 GiB.
const MachineFigures kGpu24{20 * G, 24 * G, 16 * G, 32 * G};  // vramAvail 17.6 GiB
// With zero VRAM the headroom is larger than what is free, so the available figure must stop at 0
// instead of wrapping.
const MachineFigures kNoGpu{0, 0, 16 * G, 32 * G};

struct Case {
  const char* name;
  std::uint64_t weights;
  // Left empty, the estimate divides the weights by the block count and rounds down: 4,629,672,756
  // / 32 gives 144,677,273. A value here is used in place of that quotient.
  std::optional<std::uint64_t> per_block;
  ArchBlock geometry;
  std::uint32_t ctx;
  // A reference member, so rows can share the constants above. A row may also bind a temporary,
  // because brace initialisation of an aggregate extends its life to that of the array.
  const MachineFigures& machine;
  FitVerdictKind verdict;
  std::int32_t layers;
  // Empty only where no block size can be derived: the unverified row with zero weights expects
  // nullopt, while the modelled row with zero weights expects 0.
  std::optional<std::uint64_t> per_block_used;
  std::uint64_t kv_bytes;    // checked when the verdict has a breakdown
  std::uint64_t total_need;  // likewise
  const char* text;
};

// Need is weights + KV + 1,598,029,824 bytes of buffers. On kGpu8 the comfort margin is a tenth of
// 7 GiB, 751,619,276, so a full fit ends at 7,516,192,768 - 751,619,276 = 6,764,573,492 inclusive;
// one byte more is tight, and tight in turn ends at 7 GiB inclusive. Above that the layers are
// split, left to the CPU or refused.
TEST(EstimateFit, LadderTable) {
  const auto llama = geometry("llama");  // KV at 4096 tokens, 2 bytes: 512 MiB
  // In the split row a block is 0.5 GiB plus 16 MiB of KV. VRAM less buffers is about 5.51 GiB,
  // which holds 10 such layers; the other 22 take 11 GiB of weights and 0.34 GiB of KV, hence 11.3
  // in the text. The total in the EXCEEDS_MACHINE texts is weights plus KV without buffers, so 24
  // GiB of weights reads 24.5 although total_need is larger.
  const Case cases[] = {
      {"need equals VRAM minus comfort: fully",
       4'629'672'756,
       {},
       llama,
       4096,
       kGpu8,
       FitVerdictKind::fits_fully,
       32,
       144'677'273,
       536'870'912,
       6'764'573'492,
       "Weights 4.3 GB + KV 0.5 GB + buffers 1.5 GB = 6.3 GB vs 7.0 GB available (comfort margin 0.7 GB)"},
      {"one byte more: tight",
       4'629'672'757,
       {},
       llama,
       4096,
       kGpu8,
       FitVerdictKind::fits_tight,
       32,
       144'677'273,
       536'870'912,
       6'764'573'493,
       "Weights 4.3 GB + KV 0.5 GB + buffers 1.5 GB = 6.3 GB fits within 7.0 GB but with thin headroom"},
      {"need equals VRAM: tight",
       5'381'292'032,
       {},
       llama,
       4096,
       kGpu8,
       FitVerdictKind::fits_tight,
       32,
       168'165'376,
       536'870'912,
       7'516'192'768,
       "Weights 5.0 GB + KV 0.5 GB + buffers 1.5 GB = 7.0 GB fits within 7.0 GB but with thin headroom"},
      {"split",
       16 * G,
       {},
       llama,
       4096,
       kGpu8,
       FitVerdictKind::gpu_cpu_split,
       10,
       536'870'912,
       536'870'912,
       19'314'769'920,
       "GPU: 10 of 32 layers (5.0 GB) + CPU: 11.3 GB | VRAM avail 7.0 GB, RAM avail 12.8 GB"},
      {"split whose rest exceeds RAM",
       24 * G,
       {},
       llama,
       4096,
       kGpu8,
       FitVerdictKind::exceeds_machine,
       0,
       805'306'368,
       536'870'912,
       27'904'704'512,
       "Total need 24.5 GB exceeds VRAM (7.0 GB) + RAM (12.8 GB) combined"},
      {"no GPU, fits in RAM",
       4 * G,
       {},
       llama,
       4096,
       kNoGpu,
       FitVerdictKind::cpu_only,
       0,
       134'217'728,
       536'870'912,
       6'429'868'032,
       "No GPU layers fit. CPU-only: Weights 4.0 GB + KV 0.5 GB vs 12.8 GB RAM available"},
      {"no GPU, too big",
       13 * G,
       {},
       llama,
       4096,
       kNoGpu,
       FitVerdictKind::exceeds_machine,
       0,
       436'207'616,
       536'870'912,
       16'093'544'448,
       "Total need 13.5 GB exceeds VRAM (0.0 GB) + RAM (12.8 GB) combined"},
      // Zero-cost layers on a machine without a GPU: no budget, so no layer goes to the GPU.
      {"no GPU, empty model",
       0,
       {},
       llama,
       0,
       kNoGpu,
       FitVerdictKind::cpu_only,
       0,
       0,
       0,
       1'598'029'824,
       "No GPU layers fit. CPU-only: Weights 0.0 GB + KV 0.0 GB vs 12.8 GB RAM available"},
      {"measured block size", 6 * G, G, llama, 4096, kGpu8, FitVerdictKind::gpu_cpu_split, 5, G, 536'870'912,
       8'577'351'680, "GPU: 5 of 32 layers (5.0 GB) + CPU: 1.4 GB | VRAM avail 7.0 GB, RAM avail 12.8 GB"},
      {"zero blocks: whole model is one layer",
       6 * G,
       {},
       geometry("llama", {}, 0),
       4096,
       kGpu8,
       FitVerdictKind::cpu_only,
       0,
       6 * G,
       0,
       8'040'480'768,
       "No GPU layers fit. CPU-only: Weights 6.0 GB + KV 0.0 GB vs 12.8 GB RAM available"},
      {"largest context",
       4 * G,
       {},
       llama,
       4'294'967'295,
       kGpu24,
       FitVerdictKind::exceeds_machine,
       0,
       134'217'728,
       562'949'953'290'240,
       562'955'846'287'360,
       "Total need 524292.0 GB exceeds VRAM (17.6 GB) + RAM (12.8 GB) combined"},
      // Both would wrap to a small need (and FITS_FULLY) with modular arithmetic.
      {"KV product beyond 64 bits",
       G,
       {},
       geometry("llama", {}, 65536, 1, 65536, 0, 1, 1),
       2'147'483'648,
       kGpu24,
       FitVerdictKind::exceeds_machine,
       0,
       16384,
       kMax,
       kMax,
       "Total need 17179869184.0 GB exceeds VRAM (17.6 GB) + RAM (12.8 GB) combined"},
      {"weights near the top of the range",
       kMax - 10,
       {},
       llama,
       4096,
       kGpu24,
       FitVerdictKind::exceeds_machine,
       0,
       (kMax - 10) / 32,
       536'870'912,
       kMax,
       "Total need 17179869184.0 GB exceeds VRAM (17.6 GB) + RAM (12.8 GB) combined"},
      {"unlisted architecture",
       4 * G,
       {},
       geometry("gemma4"),
       4096,
       kGpu24,
       FitVerdictKind::unverified_arch,
       32,
       134'217'728,
       0,
       0,
       "Architecture 'gemma4' with attention type 'standard' is not in the supported-standard set. KV cache "
       "cannot "
       "be modeled, so the fit is unverified. Launching with a conservative 32 GPU layers (weights-only "
       "estimate) to "
       "avoid an out-of-memory all-layers offload."},
      {"capitalised name, no budget",
       4 * G,
       {},
       geometry("Llama"),
       4096,
       MachineFigures{2 * G, 8 * G, 16 * G, 32 * G},
       FitVerdictKind::unverified_arch,
       0,
       134'217'728,
       0,
       0,
       "Architecture 'Llama' with attention type 'standard' is not in the supported-standard set. KV cache "
       "cannot "
       "be modeled, so the fit is unverified. Launching with a conservative 0 GPU layers (weights-only "
       "estimate) to "
       "avoid an out-of-memory all-layers offload."},
      {"listed architecture, recurrent attention, measured block", 4 * G, G, geometry("qwen2", "recurrent"),
       4096, kGpu24, FitVerdictKind::unverified_arch, 16, G, 0, 0,
       "Architecture 'qwen2' with attention type 'recurrent' is not in the supported-standard set. KV cache "
       "cannot "
       "be modeled, so the fit is unverified. Launching with a conservative 16 GPU layers (weights-only "
       "estimate) to "
       "avoid an out-of-memory all-layers offload."},
      {"unverified without weights",
       0,
       {},
       geometry("llama", "mamba"),
       4096,
       kGpu24,
       FitVerdictKind::unverified_arch,
       0,
       std::nullopt,
       0,
       0,
       "Architecture 'llama' with attention type 'mamba' is not in the supported-standard set. KV cache "
       "cannot be "
       "modeled, so the fit is unverified. Launching with a conservative 0 GPU layers (weights-only "
       "estimate) to "
       "avoid an out-of-memory all-layers offload."},
  };
  // A fixed instant handed in by the test, so that computed_at can be compared exactly; the half
  // second shows that the fraction survives.
  const Timestamp at = *parse_rfc3339("2024-05-01T12:00:00.5Z");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The unverified path also sets the buffers aside before counting layers: 17.6 - 1.49 GiB
    // leaves room for 16 blocks of 1 GiB, where 17 would fit without that. With 2 GiB free and 1
    // GiB of headroom the buffers alone do not fit, which gives 0 layers.
    const auto v = estimate_fit("m", "Q4", c.weights, c.per_block, c.geometry, c.ctx, 2, c.machine, at);
    EXPECT_EQ(v.verdict, c.verdict);
    EXPECT_EQ(v.n_gpu_layers, c.layers);
    EXPECT_EQ(v.per_block_bytes, c.per_block_used);
    // Compares the whole text, so a change of wording or rounding in the estimate has to be
    // repeated in the table.
    EXPECT_EQ(v.explainability, c.text);
    EXPECT_EQ(v.model_id, "m");
    EXPECT_EQ(v.quant_label, "Q4");
    EXPECT_EQ(v.context_length, c.ctx);
    EXPECT_EQ(v.computed_at, at);
    // Without a KV model there is no need to break down. The zeros for kv_bytes and total_need in
    // these rows are fillers that are not compared.
    if (c.verdict == FitVerdictKind::unverified_arch) {
      EXPECT_FALSE(v.breakdown.has_value());
      continue;
    }
    // ASSERT, not EXPECT, because the lines below dereference the optional. A failure leaves the
    // whole test, so later rows do not run.
    ASSERT_TRUE(v.breakdown.has_value());
    EXPECT_EQ(v.breakdown->weights_bytes, c.weights);
    EXPECT_EQ(v.breakdown->kv_bytes, c.kv_bytes);
    // In the overflow row the KV product is 2^16 blocks * 2^31 tokens * 2^16 heads * 2 * 2 bytes =
    // 2^65, which would wrap to exactly 0. Both the product and this sum must stay at kMax
    // instead.
    EXPECT_EQ(v.breakdown->total_need_bytes, c.total_need);
    EXPECT_EQ(v.breakdown->compute_buffer_bytes, kComputeBufferBytes);
    EXPECT_EQ(v.breakdown->cuda_overhead_bytes, kCudaOverheadBytes);
  }
}

// Checks the reserves apart from the verdict. Each is a tenth of the total, rounded down, but at
// least 1 GiB for VRAM and 2 GiB for RAM: 24 GiB / 10 gives 2,576,980,377. The comfort margin is a
// tenth of the available VRAM, not of the total. In the last row 0.5 GiB is free against 1 GiB of
// headroom, so available VRAM and margin are both 0.
TEST(EstimateFit, MachineFiguresAndHeadroom) {
  struct {
    MachineFigures machine;
    std::uint64_t headroom_display, vram_avail, comfort, headroom_os, ram_avail;
  } cases[] = {
      // A tenth of 8 GiB is below the 1 GiB floor; a tenth of 24 GiB is not. RAM: 2 GiB floor below 20 GiB.
      {{8 * G, 8 * G, 16 * G, 16 * G}, G, 7 * G, 751'619'276, 2 * G, 14 * G},
      {{20 * G, 24 * G, 16 * G, 32 * G},
       2'576'980'377,
       18'897'856'103,
       1'889'785'610,
       3'435'973'836,
       13'743'895'348},
      {{0, 0, 0, 0}, G, 0, 0, 2 * G, 0},
      {{G / 2, 8 * G, G, 4 * G}, G, 0, 0, 2 * G, 0},
  };
  for (const auto& c : cases) {
    const auto v = estimate_fit("m", "q", G, std::nullopt, geometry("llama"), 4096, 2, c.machine);
    ASSERT_TRUE(v.breakdown.has_value());
    EXPECT_EQ(v.breakdown->headroom_display_bytes, c.headroom_display);
    EXPECT_EQ(v.breakdown->vram_avail_bytes, c.vram_avail);
    EXPECT_EQ(v.breakdown->comfort_margin_bytes, c.comfort);
    EXPECT_EQ(v.breakdown->headroom_os_bytes, c.headroom_os);
    EXPECT_EQ(v.breakdown->ram_avail_bytes, c.ram_avail);
  }
}

// The weights stay at 1 GiB, so only the geometry moves the result. KV grows with the sum of key
// and value length: 128 + 128 gives 536,870,912, 64 + 32 gives 96/256 of that, 201,326,592. A
// missing value length copies the key length, but a missing key length falls back to the embedding
// quotient, so 128 + 32 gives 335,544,320. Zero heads must give 0 bytes, not a division by zero.
TEST(EstimateFit, KvCacheGeometry) {
  struct {
    const char* name;
    ArchBlock geometry;
    std::uint32_t ctx;
    std::uint8_t kv_type_bytes;
    std::uint64_t kv_bytes;
  } cases[] = {
      {"head dim from embedding", geometry("llama"), 4096, 2, 536'870'912},
      {"one byte per element", geometry("llama"), 4096, 1, 268'435'456},
      {"no context", geometry("llama"), 0, 2, 0},
      {"no heads", geometry("llama", {}, 32, 0, 8, 4096), 4096, 2, 0},
      {"key length stands for value length", geometry("llama", {}, 32, 32, 8, 4096, 64), 4096, 2,
       268'435'456},
      {"key and value lengths", geometry("llama", {}, 32, 32, 8, 4096, 64, 32), 4096, 2, 201'326'592},
      {"value length alone", geometry("llama", {}, 32, 32, 8, 4096, std::nullopt, 32), 4096, 2, 335'544'320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = estimate_fit("m", "q", G, std::nullopt, c.geometry, c.ctx, c.kv_type_bytes, kGpu24);
    ASSERT_TRUE(v.breakdown.has_value());
    EXPECT_EQ(v.breakdown->kv_bytes, c.kv_bytes);
    // The verdict also reports the element size it was computed with.
    EXPECT_EQ(v.kv_type_bytes, c.kv_type_bytes);
  }
}

TEST(EstimateFit, EveryListedArchitectureIsModelled) {
  // Pins the size of the list, so adding or removing an architecture has to be a deliberate change
  // here as well.
  ASSERT_EQ(supported_standard_architectures().size(), 20u);
  for (const auto name : supported_standard_architectures()) {
    const auto v = estimate_fit("m", "q", G, std::nullopt, geometry(std::string(name)), 4096, 2, kGpu24);
    EXPECT_NE(v.verdict, FitVerdictKind::unverified_arch) << name;
    // Any other attention type than the unmodelled five keeps it modelled.
    const auto sliding =
        estimate_fit("m", "q", G, std::nullopt, geometry(std::string(name), "sliding"), 4096, 2, kGpu24);
    EXPECT_NE(sliding.verdict, FitVerdictKind::unverified_arch) << name;
  }
  // Attention type overrules the name: mistral is modelled by itself but not with one of these
  // five.
  for (const char* attention : {"ssm", "mamba", "linear", "hybrid", "recurrent"}) {
    const auto v = estimate_fit("m", "q", G, std::nullopt, geometry("mistral", attention), 4096, 2, kGpu24);
    EXPECT_EQ(v.verdict, FitVerdictKind::unverified_arch) << attention;
  }
  // Names must match exactly. Case, a trailing space, a longer version number or an empty name
  // each lead to the unverified path.
  for (const char* arch : {"gemma3", "qwen35", "LLAMA", "llama ", ""}) {
    const auto v = estimate_fit("m", "q", G, std::nullopt, geometry(arch), 4096, 2, kGpu24);
    EXPECT_EQ(v.verdict, FitVerdictKind::unverified_arch) << arch;
  }
}

// The block count is unsigned and n_gpu_layers is signed. A plain cast of 4,000,000,000 would give
// -294,967,296, so both paths must stop at 2,147,483,647.
TEST(EstimateFit, LayerCountsStayInTheSignedRange) {
  // More blocks than a signed 32-bit count holds, each of zero bytes, on a large GPU.
  const MachineFigures big{1000 * G, 1000 * G, 16 * G, 32 * G};
  // Zero weights, heads and context leave only the buffers as need, so the large GPU takes every
  // block and the count reaches the limit.
  const auto fits =
      estimate_fit("m", "q", 0, std::nullopt, geometry("llama", {}, 4'000'000'000u, 0), 0, 2, big);
  EXPECT_EQ(fits.verdict, FitVerdictKind::fits_fully);
  EXPECT_EQ(fits.n_gpu_layers, std::numeric_limits<std::int32_t>::max());
  // A block of one byte is given because zero weights yield no block size on this path. About 900
  // GiB of available VRAM holds far more than four billion such blocks, so the block count is the
  // bound before the signed limit applies.
  const auto unverified =
      estimate_fit("m", "q", 0, std::uint64_t{1}, geometry("other", {}, 4'000'000'000u, 0), 0, 2, big);
  EXPECT_EQ(unverified.n_gpu_layers, std::numeric_limits<std::int32_t>::max());
}

// 268,435,456 bytes is exactly 0.25 and goes down to the even 0.2, while 805,306,368 is 0.75 and
// goes up to 0.8. Rounding half up would fail only the first.
TEST(FormatGb, OneDecimalTiesToEven) {
  struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0.0"}, {268'435'456, "0.2"},   {805'306'368, "0.8"},    {kBufferBytes, "1.5"},
      {G, "1.0"}, {1'181'116'006, "1.1"}, {kMax, "17179869184.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_gb(c.bytes), c.text) << c.bytes;
}

// The integer rounding gives printf's text: every tie and its neighbours up to 2^40 bytes, values around
// 2^53 (where the exact quotient ends) and a spread of others at every magnitude.
TEST(FormatGb, SameAsPrintf) {
  // The reference converts to double first, so sizes above 2^53 may be rounded before the
  // division. Dividing by 2^30 only changes the exponent and adds no error.
  auto printf_text = [](std::uint64_t bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1073741824.0);
    return std::string(buf);
  };
  std::vector<std::uint64_t> values;
  // A tie must be a whole number of bytes, so odd has to be a multiple of 5 as well as odd: start
  // at 5, step by 10.
  for (std::uint64_t odd = 5; odd < (1u << 13); odd += 10) {  // ties: bytes * 10 = odd * 2^29
    // Holds five times the byte count, and dividing by 5 below is exact. For odd = 5 the result is
    // 268,435,456, the 0.25 tie.
    const std::uint64_t tie = odd << 28;
    for (std::uint64_t v : {tie / 5 - 1, tie / 5, tie / 5 + 1}) values.push_back(v);
  }
  // Up to 2^53 a double holds every integer. 2^53 + 1 and 2^53 + 3 lie halfway between two
  // doubles, so they check that format_gb follows the same conversion.
  constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
  for (std::uint64_t v : {kExact - 1, kExact, kExact + 1, kExact + 3, kMax - 1}) values.push_back(v);
  // A fixed seed gives the same values on each run. It must not be zero, since the shifts and xors
  // below would then produce only zeros.
  std::uint64_t x = 0x9e3779b97f4a7c15;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The changing shift spreads the values from full 64-bit width down to a single bit; unshifted
    // ones would nearly all be huge.
    values.push_back(x >> (i % 64));
  }
  // Stops at the first mismatch, so a broken rounding does not print thousands of failures.
  for (std::uint64_t v : values) ASSERT_EQ(format_gb(v), printf_text(v)) << v;
}

// Spells out each text by hand, so renaming an enumerator cannot silently change the string that
// callers receive.
TEST(FitVerdictKind, Texts) {
  EXPECT_EQ(fit_verdict_kind_text(FitVerdictKind::fits_fully), "FITS_FULLY");
  EXPECT_EQ(fit_verdict_kind_text(FitVerdictKind::fits_tight), "FITS_TIGHT");
  EXPECT_EQ(fit_verdict_kind_text(FitVerdictKind::gpu_cpu_split), "GPU_CPU_SPLIT");
  EXPECT_EQ(fit_verdict_kind_text(FitVerdictKind::cpu_only), "CPU_ONLY");
  EXPECT_EQ(fit_verdict_kind_text(FitVerdictKind::exceeds_machine), "EXCEEDS_MACHINE");
  EXPECT_EQ(fit_verdict_kind_text(FitVerdictKind::unverified_arch), "UNVERIFIED_ARCH");
}

}  // namespace
}  // namespace varno
