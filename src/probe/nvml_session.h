// The NVIDIA management library, loaded and initialised for as long as one `NvmlSession` lives:
// opening loads the library and calls its init; destruction calls its shutdown and unloads it, on every
// way out. Each query is one driver call; a missing entry point or a failed call gives nothing.
// A session is used by one thread at a time; separate sessions may live side by side.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "probe/gpu_info.h"
#include "probe/nvml_api.h"

namespace varno {

class NvmlSession {
 public:
  // Loads `library` (a bare name goes through the dynamic loader's search) and initialises it;
  // nothing when either fails, with whatever was loaded released again. A name that failed to load
  // once is not tried again by this process.
  static std::unique_ptr<NvmlSession> open(const std::string& library);
  // Whether `library` failed to load before, so that `open` gives nothing at once.
  static bool known_unloadable(const std::string& library);

  ~NvmlSession();
  NvmlSession(const NvmlSession&) = delete;
  NvmlSession& operator=(const NvmlSession&) = delete;

  struct PciLocation {
    unsigned int domain = 0;
    unsigned int bus = 0;
    unsigned int device = 0;
  };
  struct ComputeCapability {
    int major = 0;
    int minor = 0;
  };

  std::optional<unsigned int> device_count() const;
  std::optional<NvmlDevice> device_by_index(unsigned int index) const;
  // Texts count as unread unless they are valid UTF-8.
  std::optional<std::string> device_name(NvmlDevice device) const;
  std::optional<PciLocation> pci_location(NvmlDevice device) const;
  std::optional<ComputeCapability> compute_capability(NvmlDevice device) const;
  std::optional<std::string> driver_version() const;
  // The highest CUDA version as the driver encodes it (12040 for 12.4).
  std::optional<int> cuda_driver_version() const;
  std::optional<NvmlMemory> memory_info(NvmlDevice device) const;
  std::optional<unsigned int> gpu_utilization_percent(NvmlDevice device) const;
  std::optional<unsigned int> temperature_c(NvmlDevice device) const;
  std::optional<unsigned int> power_usage_mw(NvmlDevice device) const;
  std::optional<unsigned int> clock_mhz(NvmlDevice device, int clock_type) const;

  // Utilisation, temperature, power and both clocks into `t`; each reading that fails leaves 0.
  void read_live_figures(NvmlDevice device, GpuTelemetry& t) const;

 private:
  struct EntryPoints;
  NvmlSession(void* handle, std::unique_ptr<EntryPoints> fns);

  void* handle_;
  std::unique_ptr<EntryPoints> fns_;
};

}  // namespace varno
