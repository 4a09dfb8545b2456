#include "fit/machine_figures.h"

namespace varno {

MachineFigures gather_machine_figures(const GpuProbeOptions& gpu, const SystemPaths& paths) {
  MachineFigures m;
  const auto gpus = probe_gpus(gpu);
  if (!gpus.empty()) {
    m.vram_free_bytes = gpus.front().telemetry.vram_free_bytes;
    m.vram_total_bytes = gpus.front().total_vram_bytes;
  }
  const auto memory = read_memory_figures(paths);
  m.ram_total_bytes = memory.total_bytes;
  m.ram_available_bytes = memory.available_bytes;
  return m;
}

MachineFigures gather_machine_figures() {
  static const GpuProbeOptions gpu;
  static const SystemPaths paths;
  return gather_machine_figures(gpu, paths);
}

}  // namespace varno
