/*
 * Lists GPUs through a library session opened for the call, and turns to the command-line tool
 * when no session opens. A session that opens but yields no devices is still the answer, so the
 * tool is not run then. Both ways fill the same records and share the architecture table at the
 * end.
 */
#include "probe/gpu_probe.h"

#include <cstdio>
#include <cstdlib>

#include "probe/nvidia_smi.h"
#include "probe/nvml_session.h"

namespace varno {
namespace {

std::string pci_id_text(const NvmlSession::PciLocation& pci) {
  // The widths are minimums; domain 0, bus 43, device 0 gives 0000:2b:00.0.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04x:%02x:%02x.0", pci.domain, pci.bus, pci.device);
  return buf;
}

std::string cuda_version_text(int v) {
  // The last digit is dropped: 12040 gives 12 and 40 / 10 = 4, so "12.4".
  return std::to_string(v / 1000) + "." + std::to_string((v % 1000) / 10);
}

std::vector<GpuInfo> devices_of(const NvmlSession& nvml) {
  std::vector<GpuInfo> gpus;
  const auto count = nvml.device_count();
  if (!count) return gpus;
  for (unsigned int index = 0; index < *count; ++index) {
    const auto device = nvml.device_by_index(index);
    // A skipped device leaves no gap, so a position in the list can differ from the library's
    // index.
    if (!device) continue;
    GpuInfo gpu;
    gpu.name = nvml.device_name(*device).value_or("Unknown GPU");
    if (const auto pci = nvml.pci_location(*device)) gpu.pci_id = pci_id_text(*pci);
    const auto cc = nvml.compute_capability(*device);
    // Devices with an unreadable capability or a major of 4 or less are left out, the same cut the
    // tool's parser makes.
    if (!cc || cc->major <= 4) continue;
    gpu.compute_capability = std::to_string(cc->major) + "." + std::to_string(cc->minor);
    gpu.architecture = gpu_architecture_name(cc->major, cc->minor);
    gpu.driver_version = nvml.driver_version();
    if (const auto v = nvml.cuda_driver_version()) gpu.cuda_version = cuda_version_text(*v);
    if (const auto memory = nvml.memory_info(*device)) {
      gpu.total_vram_bytes = memory->total;
      gpu.telemetry.vram_free_bytes = memory->free;
      gpu.telemetry.vram_used_bytes = memory->used;
    }
    nvml.read_live_figures(*device, gpu.telemetry);
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

}  // namespace

std::string default_nvml_library() {
  // A variable that is set but empty counts as unset.
  if (const char* path = std::getenv("VARNO_NVML_LIBRARY"); path != nullptr && *path != '\0') return path;
  return "libnvidia-ml.so.1";
}

namespace {

// The management library the options name, else the default one.
std::string nvml_library_of(const GpuProbeOptions& options) {
  return options.nvml_library.empty() ? default_nvml_library() : options.nvml_library;
}

}  // namespace

std::vector<GpuInfo> probe_gpus(const GpuProbeOptions& options) {
  {
    const auto nvml = NvmlSession::open(nvml_library_of(options));
    if (nvml) return devices_of(*nvml);
  }
  return run_nvidia_smi(options.smi_program, options.smi_time_limit);
}

bool gpu_probe_answers_at_once(const GpuProbeOptions& options) {
  // Both must hold: with the library alone ruled out, a probe would still start the tool.
  return NvmlSession::known_unloadable(nvml_library_of(options)) &&
         nvidia_smi_known_missing(options.smi_program);
}

std::optional<std::string> gpu_architecture_name(int32_t major, int32_t minor) {
  switch (major) {
    case 5:
      return "Maxwell";
    case 6:
      return "Pascal";
    case 7:
      // The minor number decides within majors 7 and 8: 7.0 is Volta and 7.5 Turing, 8.6 is Ampere
      // and 8.9 Ada Lovelace.
      return minor == 0 ? "Volta" : "Turing";
    case 8:
      return minor == 9 ? "Ada Lovelace" : "Ampere";
    case 9:
      return "Hopper";
    default:
      return std::nullopt;
  }
}

}  // namespace varno
