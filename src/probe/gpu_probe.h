// The GPU probe: NVIDIA GPUs from the management library loaded for this one call, or from the
// `nvidia-smi` tool when the library cannot be loaded or initialised. Every call is a fresh probe;
// no answer is cached (only a library that failed to load, and a tool name found nowhere on the
// current PATH, are not looked for again), so callers may probe from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "probe/gpu_info.h"

namespace varno {

// Where the probe looks. The defaults are the real ones; tests point them at stand-ins.
struct GpuProbeOptions {
  // The management library to load. Empty: $VARNO_NVML_LIBRARY when set, else "libnvidia-ml.so.1".
  std::string nvml_library;
  // The fallback tool: a bare name looked up on PATH, or a path.
  std::string smi_program = "nvidia-smi";
  // A run that has not ended by then is killed and counts as failed.
  std::chrono::milliseconds smi_time_limit{10'000};
};

// The library name a probe with an empty `nvml_library` loads.
std::string default_nvml_library();

// The GPUs in device order (the library's index order, or the tool's line order); possibly empty.
// Never fails: each fault gives an empty list, a skipped device or a default field.
// Blocks while the library is queried or the tool runs (at most `smi_time_limit`).
std::vector<GpuInfo> probe_gpus(const GpuProbeOptions& options = {});

// Whether `probe_gpus(options)` would answer at once, from memory alone: the library failed to load
// before and the tool was found on no folder of the current PATH. Then it gives an empty list and
// neither loads, looks up nor starts anything, so it may run where waiting is not allowed.
bool gpu_probe_answers_at_once(const GpuProbeOptions& options = {});

// The architecture of a CUDA compute capability: 5.x "Maxwell" ... 9.x "Hopper"; nothing otherwise.
std::optional<std::string> gpu_architecture_name(int32_t major, int32_t minor);

}  // namespace varno
