// The machine figures of a fit estimate: the first GPU's free and total video memory and the total and
// available physical memory, each read fresh (one GPU probe, one read of /proc/meminfo). Blocks while the GPU
// probe runs; safe to call from several threads at once.
#pragma once

#include "fit/fit_verdict.h"
#include "probe/gpu_probe.h"
#include "probe/system_info.h"

namespace varno {

// One GPU probe supplies both VRAM figures (free from the first GPU's live figures, total from its
// record; 0 without a GPU), then one fresh read of the memory figures supplies the memory.
MachineFigures gather_machine_figures(const GpuProbeOptions& gpu, const SystemPaths& paths);
// The same with the default options and paths (made once, not for every call: the fit routes gather the
// figures on every request).
MachineFigures gather_machine_figures();

}  // namespace varno
