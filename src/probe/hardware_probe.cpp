#include "probe/hardware_probe.h"

namespace varno {

MachineProbe::MachineProbe(MachineProbeOptions options)
    : options_(std::move(options)), state_(SystemInfo::snapshot(options_.paths)) {}

HardwareSnapshot MachineProbe::probe() {
  HardwareSnapshot snap;
  {
    std::lock_guard lock(mu_);
    state_.refresh_cpu_usage();
    state_.refresh_memory();
    const auto& cpus = state_.processors();
    snap.cpu.brand = cpus.empty() ? "Unknown CPU" : cpus.front().brand;
    snap.cpu.thread_count = cpus.size();
    snap.cpu.frequency_mhz = cpus.empty() ? 0 : cpus.front().frequency_mhz;
    snap.cpu.usage_percent = state_.cpu_usage_percent();
    const auto& memory = state_.memory();
    snap.ram.total_bytes = memory.total_bytes;
    snap.ram.available_bytes = memory.available_bytes;
    snap.ram.used_bytes =
        memory.available_bytes > memory.total_bytes ? 0 : memory.total_bytes - memory.available_bytes;
  }
  snap.cpu.core_count = count_physical_cores(options_.paths).value_or(snap.cpu.thread_count);

  // Outside the lock: a slow or hung fallback tool must not hold up other requests.
  snap.gpus = probe_gpus(options_.gpu);

  for (auto& disk : list_volumes(options_.paths)) {
    if (disk.total_bytes != 0) snap.disks.push_back(std::move(disk));
  }
  snap.os = read_os_info(options_.paths);
  snap.probed_at = now_utc();
  if (!snap.gpus.empty()) snap.primary_gpu_index = 0;
  return snap;
}

HardwareSnapshot probe_hardware() {
  static MachineProbe probe;
  return probe.probe();
}

}  // namespace varno
