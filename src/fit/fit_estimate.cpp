/*
 * Weighs a model's weights, KV cache and fixed GPU buffers against one machine's memory and picks
 * a verdict with a GPU layer count. Free VRAM first loses a headroom for the display, and a model
 * whose cache cannot be sized leaves early with a count from weights alone. Other models try the
 * whole GPU, then a split by layers, then RAM alone; the first that holds wins. The headroom
 * helpers also serve the public budget functions, so figures asked for separately agree with the
 * breakdown. No state is kept between calls but a constant list of names.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <limits>

#include "fit/fit_verdict.h"
#include "fit/saturating.h"

namespace varno {

using fit_detail::sat_add;
using fit_detail::sat_mul;
using fit_detail::sat_sub;

namespace {

constexpr std::array<std::string_view, 5> kUnmodelledAttention = {"ssm", "mamba", "linear", "hybrid",
                                                                  "recurrent"};

// A tenth of a byte count, through a double as the figures have always been computed.
std::uint64_t tenth_of(std::uint64_t bytes) {
  const double v = static_cast<double>(bytes) * 0.1;
  // 2^64 as a double; anything at or above it does not fit.
  if (v >= 18446744073709551616.0) return fit_detail::kU64Max;
  // The cast drops the fraction: 8 GiB (8,589,934,592) gives 858,993,459.
  return static_cast<std::uint64_t>(v);
}

// Clamps at 2,147,483,647 because a verdict carries its layer count as a signed 32-bit number; a
// plain cast of a larger count could turn negative.
std::int32_t to_layer_count(std::uint64_t n) {
  return static_cast<std::int32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int32_t>::max()));
}

// Layers of `cost` bytes each that fit in `budget`, at most `blocks`. No budget: no layer.
std::uint64_t layers_within(std::uint64_t budget, std::uint64_t cost, std::uint64_t blocks) {
  // The empty budget is tested before the zero cost, so layers that cost nothing still get no
  // place without GPU room. The zero-cost test then guards the division.
  if (budget == 0 || blocks == 0) return 0;
  if (cost == 0) return blocks;
  return std::min(blocks, budget / cost);
}

// An attention type outside the first list does not reject a model by itself; the architecture
// name then decides.
bool is_modelled(const ArchBlock& g, std::string_view attention) {
  if (std::find(kUnmodelledAttention.begin(), kUnmodelledAttention.end(), attention) !=
      kUnmodelledAttention.end())
    return false;
  const auto& names = supported_standard_architectures();
  return std::find(names.begin(), names.end(), std::string_view(g.architecture)) != names.end();
}

// Multiplies element size, context, blocks, KV heads and the key plus value width. With 2 bytes,
// 8192 tokens, 32 blocks, 8 KV heads and an embedding of 4096 over 32 heads, each width is 128, so
// the cache takes 2 * 8192 * 32 * 8 * 256 = 1 GiB.
std::uint64_t kv_cache_bytes(const ArchBlock& g, std::uint32_t ctx, std::uint8_t kv_type_bytes) {
  const std::uint64_t head_dim = g.head_count == 0 ? 0 : g.embedding_length / g.head_count;
  const std::uint64_t k_dim = g.key_length.value_or(head_dim);
  // A missing value length follows the key length before it falls back to the width derived from
  // the embedding.
  const std::uint64_t v_dim = g.value_length ? *g.value_length : g.key_length.value_or(head_dim);
  std::uint64_t kv = kv_type_bytes;
  kv = sat_mul(kv, ctx);
  kv = sat_mul(kv, g.block_count);
  kv = sat_mul(kv, g.head_count_kv);
  return sat_mul(kv, k_dim + v_dim);
}

// The 1 GiB floor rules up to 10 GiB of total VRAM; a 24 GiB card keeps 2.4 GiB back.
std::uint64_t display_headroom(const MachineFigures& machine) {
  return std::max(tenth_of(machine.vram_total_bytes), kMinDisplayHeadroomBytes);
}

// The 2 GiB floor rules up to 20 GiB of total RAM.
std::uint64_t os_headroom_bytes(const MachineFigures& machine) {
  return std::max(tenth_of(machine.ram_total_bytes), kMinOsHeadroomBytes);
}

}  // namespace

// Must stay the same sum as `gpu_budget` in estimate_fit. With 8 GiB total and 7 GiB free, 7168 -
// 1024 - 1524 leaves 4620 MiB.
std::uint64_t fit_gpu_budget(const MachineFigures& machine) {
  return sat_sub(sat_sub(machine.vram_free_bytes, display_headroom(machine)), kBufferBytes);
}

std::string_view fit_verdict_kind_text(FitVerdictKind kind) {
  switch (kind) {
    case FitVerdictKind::fits_fully:
      return "FITS_FULLY";
    case FitVerdictKind::fits_tight:
      return "FITS_TIGHT";
    case FitVerdictKind::gpu_cpu_split:
      return "GPU_CPU_SPLIT";
    case FitVerdictKind::cpu_only:
      return "CPU_ONLY";
    case FitVerdictKind::exceeds_machine:
      return "EXCEEDS_MACHINE";
    case FitVerdictKind::unverified_arch:
      return "UNVERIFIED_ARCH";
  }
  // Reached only by a value that is none of the enumerators; the switch has no default so that
  // compilers can warn when a new kind lacks its text.
  return "EXCEEDS_MACHINE";
}

const std::vector<std::string_view>& supported_standard_architectures() {
  static const std::vector<std::string_view> names = {
      "llama",   "mistral",    "gemma",     "gemma2",  "qwen2",      "qwen3",    "phi3",
      "phi",     "starcoder2", "command-r", "cohere2", "deepseek2",  "stablelm", "internlm2",
      "mixtral", "qwen2moe",   "qwen3moe",  "dbrx",    "granitemoe", "olmoe"};
  return names;
}

std::string format_gb(std::uint64_t bytes) {
  // Below 2^53 the quotient is exact, so tenths of a GiB in integers round it as printf does: the
  // exact value, ties to the even digit.
  if (bytes < (std::uint64_t{1} << 53)) {
    constexpr std::uint64_t kGib = std::uint64_t{1} << 30;
    const std::uint64_t scaled = bytes * 10;
    std::uint64_t tenths = scaled / kGib;
    const std::uint64_t rest = scaled % kGib;
    // A remainder of exactly half rounds up only from an odd digit: 0.25 GiB scales to 2.5 tenths
    // and stays 2, 0.75 GiB scales to 7.5 and becomes 8.
    if (rest > kGib / 2 || (rest == kGib / 2 && tenths % 2 == 1)) ++tenths;
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, tenths / 10);
    *r.ptr++ = '.';
    *r.ptr++ = static_cast<char>('0' + tenths % 10);
    return std::string(buf, r.ptr);
  }
  // printf rounds the exact binary value, ties to the even digit.
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1073741824.0);
  return std::string(buf, static_cast<size_t>(n));
}

std::uint64_t ram_avail_bytes_of(const MachineFigures& machine) {
  return sat_sub(machine.ram_available_bytes, os_headroom_bytes(machine));
}

FitVerdict estimate_fit(std::string_view model_id, std::string_view quant_label, std::uint64_t weights_bytes,
                        std::optional<std::uint64_t> per_block_bytes, const ArchBlock& g,
                        std::uint32_t context_length, std::uint8_t kv_type_bytes,
                        const MachineFigures& machine, Timestamp computed_at,
                        std::optional<std::uint64_t>* ram_need) {
  // Cleared first, so the early return and the verdicts that fit the GPU leave it empty whatever
  // the caller passed in.
  if (ram_need != nullptr) ram_need->reset();
  FitVerdict v;
  v.model_id = model_id;
  v.quant_label = quant_label;
  v.context_length = context_length;
  v.kv_type_bytes = kv_type_bytes;
  v.computed_at = computed_at;

  const std::uint64_t w = weights_bytes;
  const std::uint64_t blocks = g.block_count;
  const std::uint64_t headroom_display = display_headroom(machine);
  const std::uint64_t vram_avail = sat_sub(machine.vram_free_bytes, headroom_display);
  const std::uint64_t gpu_budget = sat_sub(vram_avail, kBufferBytes);
  const std::string_view attention = g.attention_type ? std::string_view(*g.attention_type) : "standard";

  if (!is_modelled(g, attention)) {
    // With no measured size and no block count the layer size is unknown, so it becomes 0 and no
    // layer is offloaded. Otherwise 8 GiB over 32 blocks is 256 MiB a layer, and a budget of 4620
    // MiB takes 18.
    const std::uint64_t per_layer = per_block_bytes ? *per_block_bytes : (blocks == 0 ? 0 : w / blocks);
    const std::uint64_t layers = per_layer == 0 ? 0 : std::min(blocks, gpu_budget / per_layer);
    v.verdict = FitVerdictKind::unverified_arch;
    v.n_gpu_layers = to_layer_count(layers);
    if (per_layer != 0) v.per_block_bytes = per_layer;
    v.explainability = fmt::format(
        "Architecture '{}' with attention type '{}' is not in the supported-standard set. KV cache cannot be "
        "modeled, so the fit is unverified. Launching with a conservative {} GPU layers (weights-only "
        "estimate) "
        "to avoid an out-of-memory all-layers offload.",
        g.architecture, attention, v.n_gpu_layers);
    return v;
  }

  const std::uint64_t kv = kv_cache_bytes(g, context_length, kv_type_bytes);
  // Without a block count the whole model counts as one layer here, unlike in the unverified case
  // above.
  const std::uint64_t per_layer = per_block_bytes ? *per_block_bytes : (blocks == 0 ? w : w / blocks);
  FitBreakdown b;
  b.weights_bytes = w;
  b.kv_bytes = kv;
  b.vram_avail_bytes = vram_avail;
  b.headroom_display_bytes = headroom_display;
  b.headroom_os_bytes = os_headroom_bytes(machine);
  b.ram_avail_bytes = ram_avail_bytes_of(machine);
  b.comfort_margin_bytes = tenth_of(vram_avail);
  b.total_need_bytes = sat_add(sat_add(w, kv), kBufferBytes);
  const std::uint64_t w_plus_kv = sat_add(w, kv);
  v.per_block_bytes = per_layer;

  // The margin is a tenth of the VRAM left after the headroom: with 10 GiB available, a need of 9
  // GiB still fits fully and 9.5 GiB is tight.
  if (b.total_need_bytes <= sat_sub(vram_avail, b.comfort_margin_bytes)) {
    v.verdict = FitVerdictKind::fits_fully;
    v.n_gpu_layers = to_layer_count(blocks);
    v.explainability = fmt::format(
        "Weights {} GB + KV {} GB + buffers {} GB = {} GB vs {} GB available (comfort margin {} GB)",
        format_gb(w), format_gb(kv), format_gb(kBufferBytes), format_gb(b.total_need_bytes),
        format_gb(vram_avail), format_gb(b.comfort_margin_bytes));
  } else if (b.total_need_bytes <= vram_avail) {
    v.verdict = FitVerdictKind::fits_tight;
    v.n_gpu_layers = to_layer_count(blocks);
    v.explainability = fmt::format(
        "Weights {} GB + KV {} GB + buffers {} GB = {} GB fits within {} GB but with thin headroom",
        format_gb(w), format_gb(kv), format_gb(kBufferBytes), format_gb(b.total_need_bytes),
        format_gb(vram_avail));
  } else {
    // Each offloaded layer takes its share of the cache along. With 8 GiB of weights, 1 GiB of
    // cache and 32 blocks, a layer costs 256 + 32 = 288 MiB, so a budget of 4620 MiB holds 16.
    const std::uint64_t kv_per_layer = blocks == 0 ? 0 : kv / blocks;
    // The layer count the server can take; the rest of the arithmetic uses the same clamped count.
    const std::uint64_t k =
        std::min<std::uint64_t>(layers_within(gpu_budget, sat_add(per_layer, kv_per_layer), blocks),
                                std::numeric_limits<std::int32_t>::max());
    const std::uint64_t gpu_weights = sat_mul(k, per_layer);
    // Subtracting from the totals leaves division remainders, and weights outside the measured
    // layers, on the processor's side. In the example above, 4 GiB of weights and 512 MiB of cache
    // remain.
    const std::uint64_t cpu_rest = sat_add(sat_sub(w, gpu_weights), sat_sub(kv, sat_mul(k, kv_per_layer)));
    // The only comparisons with the available RAM: what stays with the processor must fit in it.
    if (ram_need != nullptr) *ram_need = k >= 1 ? cpu_rest : w_plus_kv;
    // When this fails with k >= 1, running from RAM alone is not tried: it would need at least as
    // much RAM as the split.
    if (k >= 1 && cpu_rest <= b.ram_avail_bytes) {
      v.verdict = FitVerdictKind::gpu_cpu_split;
      v.n_gpu_layers = to_layer_count(k);
      v.explainability = fmt::format(
          "GPU: {} of {} layers ({} GB) + CPU: {} GB | VRAM avail {} GB, RAM avail {} GB", k, blocks,
          format_gb(gpu_weights), format_gb(cpu_rest), format_gb(vram_avail), format_gb(b.ram_avail_bytes));
    } else if (k == 0 && w_plus_kv <= b.ram_avail_bytes) {
      v.verdict = FitVerdictKind::cpu_only;
      v.n_gpu_layers = 0;
      v.explainability =
          fmt::format("No GPU layers fit. CPU-only: Weights {} GB + KV {} GB vs {} GB RAM available",
                      format_gb(w), format_gb(kv), format_gb(b.ram_avail_bytes));
    } else {
      v.verdict = FitVerdictKind::exceeds_machine;
      v.n_gpu_layers = 0;
      // The need shown is weights plus cache without the GPU buffers, so it is smaller than the
      // breakdown's total.
      v.explainability =
          fmt::format("Total need {} GB exceeds VRAM ({} GB) + RAM ({} GB) combined", format_gb(w_plus_kv),
                      format_gb(vram_avail), format_gb(b.ram_avail_bytes));
    }
  }
  v.breakdown = b;
  return v;
}

}  // namespace varno
