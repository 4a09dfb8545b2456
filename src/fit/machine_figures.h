// The machine figures of a fit estimate: the first GPU's free and total video memory and the total and
// available physical memory, each read fresh (one GPU probe, one read of /proc/meminfo). Blocks while the GPU
// probe runs; safe to call from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/mutex.h"
#include "base/thread_annotations.h"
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

// The figures of one reading of the machine, and which reading that was (1 the first, each later one
// more), so that an answer made from a reading can be kept for as long as that reading is the recent one.
struct MachineReading {
  MachineFigures figures;
  std::uint64_t number = 0;
  bool operator==(const MachineReading&) const = default;
};

// The machine figures of the last moments: read again once the last ones read are older than a tenth of a
// second, well within what a person can tell apart (the hardware view samples once a second), so a
// burst of requests reads the machine a few times a second rather than once each. Safe to share between
// threads; the lock is never held while the machine is read.
class RecentMachineFigures {
 public:
  using Reader = MachineFigures (*)();
  using SteadyClock = std::chrono::steady_clock::time_point (*)();
  static constexpr std::chrono::milliseconds kMaxAge{100};

  explicit RecentMachineFigures(Reader read = gather_machine_figures,
                                SteadyClock clock = std::chrono::steady_clock::now)
      : read_(read), clock_(clock) {}

  // A reading no older than kMaxAge: the last one while it is, else one made now (which may block while
  // the GPU probe runs; of two made at once, the later one is kept and given to both).
  MachineReading get();
  // The last reading while it is no older than kMaxAge; none otherwise. Never reads the machine.
  std::optional<MachineReading> fresh();

 private:
  const Reader read_;
  const SteadyClock clock_;
  Mutex mu_;
  // State below is protected by `mu_`: the last reading, and when it began.
  std::optional<MachineReading> last_ VARNO_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point read_at_ VARNO_GUARDED_BY(mu_);
};

}  // namespace varno
