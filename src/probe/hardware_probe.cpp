/*
 * Fills one snapshot in three stages: processor and memory under the first lock, GPUs under none,
 * volumes and operating system under the second. The two locks are not held together, so they need
 * no order between them. The process-wide probe is a function-local static whose address is
 * published through an atomic, which lets the readiness check look at it without creating it.
 */
#include "probe/hardware_probe.h"

#include <atomic>

namespace varno {

MachineProbe::MachineProbe(MachineProbeOptions options)
    : options_(std::move(options)),
      state_(SystemInfo::snapshot(options_.paths)),
      volumes_(options_.paths),
      os_(options_.paths) {
  const auto& cpus = state_.processors();
  brand_ = cpus.empty() ? "Unknown CPU" : cpus.front().brand;
  thread_count_ = cpus.size();
  // Without a physical count the logical one stands in, so 16 logical processors are then reported
  // as 16 cores.
  core_count_ = count_physical_cores(options_.paths).value_or(thread_count_);
}

HardwareSnapshot MachineProbe::probe() {
  HardwareSnapshot snap;
  snap.cpu.brand = brand_;
  snap.cpu.thread_count = thread_count_;
  snap.cpu.core_count = core_count_;
  {
    MutexLock lock(mu_);
    // Refresh and reading share one lock, else another call could refresh in between and change
    // the interval the usage covers.
    state_.refresh_usage();
    state_.refresh_memory();
    // cpufreq answers without interrupting the processors; /proc/cpuinfo asks each of them for its clock.
    if (const auto mhz = read_cpufreq_mhz(options_.paths, 0)) {
      snap.cpu.frequency_mhz = *mhz;
    } else {
      snap.cpu.frequency_mhz = read_first_processor_mhz(options_.paths).value_or(0);
    }
    snap.cpu.usage_percent = state_.cpu_usage_percent();
    const auto& memory = state_.memory();
    snap.ram.total_bytes = memory.total_bytes;
    snap.ram.available_bytes = memory.available_bytes;
    // The subtraction is unsigned: 16 total with 20 available would wrap to a huge number, so it
    // gives 0.
    snap.ram.used_bytes =
        memory.available_bytes > memory.total_bytes ? 0 : memory.total_bytes - memory.available_bytes;
  }

  // Outside the lock: a slow or hung fallback tool must not hold up other requests.
  snap.gpus = probe_gpus(options_.gpu);

  {
    MutexLock lock(files_mu_);
    for (auto& disk : volumes_.list()) {
      // Volumes that report no size at all are left out.
      if (disk.total_bytes != 0) snap.disks.push_back(std::move(disk));
    }
    snap.os = os_.read();
  }
  snap.probed_at = now_utc();
  if (!snap.gpus.empty()) snap.primary_gpu_index = 0;
  return snap;
}

bool MachineProbe::answers_at_once() {
  if (!gpu_probe_answers_at_once(options_.gpu)) return false;
  MutexLock lock(files_mu_);
  return !volumes_.has_user_space_volume();
}

namespace {

// The process-wide probe once made, for `hardware_probe_answers_at_once`.
std::atomic<MachineProbe*> made_probe{nullptr};

MachineProbe& process_probe() {
  static MachineProbe probe;
  // Each call stores the same address; the release pairs with the acquire below, so whoever sees
  // the pointer also sees the finished probe.
  made_probe.store(&probe, std::memory_order_release);
  return probe;
}

}  // namespace

HardwareSnapshot probe_hardware() {
  return process_probe().probe();
}

bool hardware_probe_answers_at_once() {
  // Going through process_probe() here could construct the probe, with its full first snapshot, on
  // a thread that must not wait.
  MachineProbe* probe = made_probe.load(std::memory_order_acquire);
  return probe != nullptr && probe->answers_at_once();
}

}  // namespace varno
