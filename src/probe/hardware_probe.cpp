#include "probe/hardware_probe.h"

namespace varno {

MachineProbe::MachineProbe(MachineProbeOptions options)
    : options_(std::move(options)), state_(SystemInfo::snapshot(options_.paths)) {
  const auto& cpus = state_.processors();
  brand_ = cpus.empty() ? "Unknown CPU" : cpus.front().brand;
  thread_count_ = cpus.size();
  core_count_ = count_physical_cores(options_.paths).value_or(thread_count_);
}

HardwareSnapshot MachineProbe::probe() {
  HardwareSnapshot snap;
  snap.cpu.brand = brand_;
  snap.cpu.thread_count = thread_count_;
  snap.cpu.core_count = core_count_;
  {
    MutexLock lock(mu_);
    state_.refresh_usage();
    state_.refresh_memory();
    // cpufreq answers without interrupting the processors; /proc/cpuinfo asks each of them for its clock.
    if (const auto mhz = read_cpufreq_mhz(options_.paths, 0)) {
      snap.cpu.frequency_mhz = *mhz;
    } else {
      state_.refresh_processors();
      const auto& cpus = state_.processors();
      snap.cpu.frequency_mhz = cpus.empty() ? 0 : cpus.front().frequency_mhz;
    }
    snap.cpu.usage_percent = state_.cpu_usage_percent();
    const auto& memory = state_.memory();
    snap.ram.total_bytes = memory.total_bytes;
    snap.ram.available_bytes = memory.available_bytes;
    snap.ram.used_bytes =
        memory.available_bytes > memory.total_bytes ? 0 : memory.total_bytes - memory.available_bytes;
  }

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
