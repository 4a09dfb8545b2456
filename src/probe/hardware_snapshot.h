// One probe of the machine as GET /api/hardware answers it: GPUs, processor, memory, disks and
// operating system, and the moment the probe finished. Plain values: nothing here is shared or locked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "probe/gpu_info.h"

namespace varno {

// JSON keys in field order.
struct CpuInfo {
  std::string brand;           // "brand": first logical processor's brand text; "Unknown CPU" without one
  uint64_t core_count = 0;     // "coreCount": physical cores
  uint64_t thread_count = 0;   // "threadCount": logical processors
  uint64_t frequency_mhz = 0;  // "frequencyMhz": first logical processor, 0 without one
  float usage_percent = 0.0f;  // "usagePercent": overall usage since the previous refresh

  bool operator==(const CpuInfo&) const = default;
};

struct RamInfo {
  uint64_t total_bytes = 0;      // "totalBytes"
  uint64_t available_bytes = 0;  // "availableBytes"
  uint64_t used_bytes = 0;       // "usedBytes": total minus available, 0 when that would be negative

  bool operator==(const RamInfo&) const = default;
};

struct DiskInfo {
  std::string mount;         // "mount": mount-point path
  uint64_t total_bytes = 0;  // "totalBytes"
  uint64_t free_bytes = 0;   // "freeBytes": all free bytes, not the caller's quota
  std::string kind;          // "kind": "SSD", "HDD" or "Unknown(-1)"

  bool operator==(const DiskInfo&) const = default;
};

struct OsInfo {
  std::string name;                           // "name": "Linux"
  std::string version;                        // "version": distribution and its version
  std::optional<std::string> kernel_version;  // "kernelVersion": kernel release, null when unreadable
  std::string host_name;                      // "hostName": "Unknown" when unreadable

  bool operator==(const OsInfo&) const = default;
};

struct HardwareSnapshot {
  std::vector<GpuInfo> gpus;                  // "gpus": in probe order
  std::optional<uint64_t> primary_gpu_index;  // "primaryGpuIndex": 0 with a GPU, else null
  CpuInfo cpu;                                // "cpu"
  RamInfo ram;                                // "ram"
  std::vector<DiskInfo> disks;                // "disks"
  OsInfo os;                                  // "os"
  Timestamp probed_at{};                      // "probedAt": taken after everything else

  bool operator==(const HardwareSnapshot&) const = default;
};

void write_json(json::Writer& w, const CpuInfo& c);
void write_json(json::Writer& w, const RamInfo& r);
void write_json(json::Writer& w, const DiskInfo& d);
void write_json(json::Writer& w, const OsInfo& o);
void write_json(json::Writer& w, const HardwareSnapshot& s);

}  // namespace varno
