// The machine probe behind GET /api/hardware: one fresh `HardwareSnapshot` per call. The processor's
// static facts (name, logical and physical core counts) are read once, when the probe is made; usage,
// clock and memory come from one kept `SystemInfo` record refreshed on every call, so usage measures the
// time since the previous call; the clock comes from cpufreq when the machine has it (else from the first
// processor's block of /proc/cpuinfo); GPUs, disk sizes and the operating system are read anew (the
// volume list is worked out again when the mount table changed, os-release parsed again when the file
// changed: see `VolumeTable`, `OsInfoReader`).
// A `MachineProbe` is safe to share between threads: calls pass its records' locks one at a time, and
// the GPU probe runs outside them.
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

  // Whether `probe` answers without waiting on anything outside the process but the kernel's own
  // files: its GPU probe answers at once (no library to load, no tool to start) and no volume of the
  // last mount table read is served by a user-space file system. Then it may run on an event loop.
  bool answers_at_once();

 private:
  const MachineProbeOptions options_;
  std::string brand_;
  uint64_t thread_count_ = 0;
  uint64_t core_count_ = 0;
  // State below is protected by `mu_`.
  Mutex mu_;
  SystemInfo state_ VARNO_GUARDED_BY(mu_);
  Mutex files_mu_;
  VolumeTable volumes_ VARNO_GUARDED_BY(files_mu_);
  OsInfoReader os_ VARNO_GUARDED_BY(files_mu_);
};

// The process-wide probe with the real paths, created by the first call (later callers wait for it).
HardwareSnapshot probe_hardware();

// `answers_at_once` of the process-wide probe; false until a first call has made it.
bool hardware_probe_answers_at_once();

}  // namespace varno
