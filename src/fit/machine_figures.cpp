/*
 * Turns one GPU probe and one memory read into a plain set of figures, and keeps the latest set
 * for callers that ask in bursts. get() tries fresh() first and reads the machine only when that
 * gives nothing.
 */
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

MachineReading RecentMachineFigures::get() {
  if (auto reading = fresh()) return *reading;
  // The age counts from before the reading, so figures are never older than they are said to be.
  const auto began = clock_();
  const MachineFigures figures = read_();
  MutexLock lock(mu_);
  // A slower thread whose reading began before the kept one drops its own figures and returns the
  // kept ones, so read_at_ never moves back.
  if (!last_ || began >= read_at_) {
    last_ = MachineReading{figures, last_ ? last_->number + 1 : 1};
    read_at_ = began;
  }
  return *last_;
}

std::optional<MachineReading> RecentMachineFigures::fresh() {
  const auto now = clock_();
  MutexLock lock(mu_);
  if (!last_ || now - read_at_ > kMaxAge) return std::nullopt;
  return last_;
}

}  // namespace varno
