// The machine probe behind GET /api/hardware: one fresh `HardwareSnapshot` per call. The processor's
// static facts (name, logical and physical core counts) are read once, when the probe is made; usage,
// clock and memory come from one kept `SystemInfo` record refreshed on every call, so usage measures the
// time since the previous call; the clock comes from cpufreq when the machine has it (else from
// /proc/cpuinfo); GPUs, disks and the operating system are read anew.
// A `MachineProbe` is safe to share between threads: calls pass its record's lock one at a time, and
// the GPU probe runs outside that lock.
#pragma once

#include <cstdint>
#include <string>

#include "base/mutex.h"
#include "probe/gpu_probe.h"
#include "probe/hardware_snapshot.h"
#include "probe/system_info.h"

namespace varno {

struct MachineProbeOptions {
  SystemPaths paths;
  GpuProbeOptions gpu;
};

class MachineProbe {
 public:
  // Takes the record's first full snapshot.
  explicit MachineProbe(MachineProbeOptions options = {});
  MachineProbe(const MachineProbe&) = delete;
  MachineProbe& operator=(const MachineProbe&) = delete;

  // Never fails: every unreadable source gives its default value.
  HardwareSnapshot probe();

 private:
  const MachineProbeOptions options_;
  std::string brand_;
  uint64_t thread_count_ = 0;
  uint64_t core_count_ = 0;
  // State below is protected by `mu_`.
  Mutex mu_;
  SystemInfo state_ VARNO_GUARDED_BY(mu_);
};

// The process-wide probe with the real paths, created by the first call (later callers wait for it).
HardwareSnapshot probe_hardware();

}  // namespace varno
