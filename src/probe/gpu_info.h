// The records of one NVIDIA GPU as the GPU probe reports it: identity and live figures.
// Plain values: copy them freely; nothing here is shared or locked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varno::json {
class Writer;
}

namespace varno {

// Live figures of one GPU. JSON keys in field order.
struct GpuTelemetry {
  uint64_t vram_used_bytes = 0;      // "vramUsedBytes"
  uint64_t vram_free_bytes = 0;      // "vramFreeBytes"
  float utilization_percent = 0.0f;  // "utilizationPercent": compute utilisation
  float temperature_c = 0.0f;        // "temperatureC": die temperature
  float power_watts = 0.0f;          // "powerWatts": board power draw
  uint32_t core_clock_mhz = 0;       // "coreClockMhz": graphics clock
  uint32_t mem_clock_mhz = 0;        // "memClockMhz": memory clock

  bool operator==(const GpuTelemetry&) const = default;
};

// One GPU. JSON keys in field order; absent texts are null.
struct GpuInfo {
  std::string name;                               // "name"
  std::optional<std::string> pci_id;              // "pciId": 0000:2b:00.0, only from the management library
  std::optional<std::string> architecture;        // "architecture": from the compute capability
  std::optional<std::string> compute_capability;  // "computeCapability": 8.9
  std::optional<std::string> driver_version;      // "driverVersion"
  std::optional<std::string> cuda_version;        // "cudaVersion": 12.4, only from the management library
  uint64_t total_vram_bytes = 0;                  // "totalVramBytes"
  GpuTelemetry telemetry;                         // "telemetry"

  bool operator==(const GpuInfo&) const = default;
};

void write_json(json::Writer& w, const GpuTelemetry& t);
void write_json(json::Writer& w, const GpuInfo& g);

}  // namespace varno
