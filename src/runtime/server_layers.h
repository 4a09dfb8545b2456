// The fit's layer count in the inference server's terms. The fit counts transformer blocks; the server's
// layer count (-ngl) counts the blocks and the output layer, and it takes them from the top: the output
// layer first, then the blocks from the last one down. Pure functions; safe to call from any thread.
#pragma once

#include <cstdint>

#include "fit/fit_verdict.h"
#include "fit/local_fit.h"

namespace varno {

// Where the server puts a model: how many of its layers go to the GPU and whether the output layer's
// matrix stays in system memory.
struct ServerLayers {
  std::int32_t gpu_layers = 0;
  bool output_on_processor = false;

  bool operator==(const ServerLayers&) const = default;
};

// The server's placement of `model` for `verdict`, judged against `machine` (the figures the verdict was
// made of):
// - fully fitting ("FITS_FULLY", "FITS_TIGHT"): every block and the output layer (blocks + 1), since the
//   fit counted the whole file;
// - k blocks ("GPU_CPU_SPLIT", the conservative count of "UNVERIFIED_ARCH"): those k blocks and the
//   output layer (k + 1), the output layer's matrix kept on the processor when it does not fit in what
//   the fit's GPU budget has left after the k blocks (the fit budgets the blocks alone);
// - no block: nothing on the GPU.
// Kept on the processor, the output layer leaves only its norm (one vector of the embedding's width) on
// the GPU.
ServerLayers server_layers(const FitVerdict& verdict, const LocalModel& model, const MachineFigures& machine);

}  // namespace varno
