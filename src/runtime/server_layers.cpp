#include "runtime/server_layers.h"

#include <limits>

#include "fit/saturating.h"

namespace varno {
namespace {

using fit_detail::sat_add;
using fit_detail::sat_mul;

// The blocks and the output layer.
std::int32_t with_output_layer(std::int32_t blocks) {
  return blocks == std::numeric_limits<std::int32_t>::max() ? blocks : blocks + 1;
}

// Bytes one block takes on the GPU as the fit counted it: its weights, and for a modelled verdict its
// share of the KV cache.
std::uint64_t block_cost(const FitVerdict& verdict, const LocalModel& model) {
  const std::uint64_t weights = verdict.per_block_bytes.value_or(0);
  if (!verdict.breakdown || model.geometry.block_count == 0) return weights;
  return sat_add(weights, verdict.breakdown->kv_bytes / model.geometry.block_count);
}

}  // namespace

ServerLayers server_layers(const FitVerdict& verdict, const LocalModel& model,
                           const MachineFigures& machine) {
  switch (verdict.verdict) {
    case FitVerdictKind::fits_fully:
    case FitVerdictKind::fits_tight:
      return {with_output_layer(verdict.n_gpu_layers), false};
    case FitVerdictKind::gpu_cpu_split:
    case FitVerdictKind::unverified_arch:
      break;
    case FitVerdictKind::cpu_only:
    case FitVerdictKind::exceeds_machine:
      return {};
  }
  if (verdict.n_gpu_layers <= 0) return {};
  const std::uint64_t blocks_bytes =
      sat_mul(static_cast<std::uint64_t>(verdict.n_gpu_layers), block_cost(verdict, model));
  const std::uint64_t budget = fit_gpu_budget(machine);
  const bool output_fits = blocks_bytes <= budget && model.output_layer_bytes <= budget - blocks_bytes;
  return {with_output_layer(verdict.n_gpu_layers), !output_fits};
}

}  // namespace varno
