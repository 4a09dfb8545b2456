// The JSON forms of the probe's records: objects with every key, in declared order.
#include "json/writer.h"
#include "probe/gpu_info.h"
#include "probe/hardware_snapshot.h"

namespace varno {

// Keys are spelled out as literals, so renaming a C++ field leaves the JSON alone, while changing
// a literal changes what its readers see. Units are carried by the key names.
void write_json(json::Writer& w, const GpuTelemetry& t) {
  w.begin_object()
      .member("vramUsedBytes", t.vram_used_bytes)
      .member("vramFreeBytes", t.vram_free_bytes)
      .member("utilizationPercent", t.utilization_percent)
      .member("temperatureC", t.temperature_c)
      .member("powerWatts", t.power_watts)
      .member("coreClockMhz", t.core_clock_mhz)
      .member("memClockMhz", t.mem_clock_mhz)
      .end_object();
}

// `telemetry` becomes a nested value under its own key, not keys merged into this object.
void write_json(json::Writer& w, const GpuInfo& g) {
  w.begin_object()
      .member("name", g.name)
      .member("pciId", g.pci_id)
      .member("architecture", g.architecture)
      .member("computeCapability", g.compute_capability)
      .member("driverVersion", g.driver_version)
      .member("cudaVersion", g.cuda_version)
      .member("totalVramBytes", g.total_vram_bytes)
      .member("telemetry", g.telemetry)
      .end_object();
}

void write_json(json::Writer& w, const CpuInfo& c) {
  w.begin_object()
      .member("brand", c.brand)
      .member("coreCount", c.core_count)
      .member("threadCount", c.thread_count)
      .member("frequencyMhz", c.frequency_mhz)
      .member("usagePercent", c.usage_percent)
      .end_object();
}

// The three figures are written as stored; nothing here derives used from total and available or
// checks that they agree.
void write_json(json::Writer& w, const RamInfo& r) {
  w.begin_object()
      .member("totalBytes", r.total_bytes)
      .member("availableBytes", r.available_bytes)
      .member("usedBytes", r.used_bytes)
      .end_object();
}

// `kind` is text: `VolumeTable::list` sets "SSD", "HDD" or "Unknown(-1)". A volume it could not
// measure keeps the sizes a new `DiskInfo` starts with.
void write_json(json::Writer& w, const DiskInfo& d) {
  w.begin_object()
      .member("mount", d.mount)
      .member("totalBytes", d.total_bytes)
      .member("freeBytes", d.free_bytes)
      .member("kind", d.kind)
      .end_object();
}

// `OsInfoReader::read` gives an empty version when the release file has no description, and
// "Unknown" as host name when the kernel's is unreadable or not valid UTF-8.
void write_json(json::Writer& w, const OsInfo& o) {
  w.begin_object()
      .member("name", o.name)
      .member("version", o.version)
      .member("kernelVersion", o.kernel_version)
      .member("hostName", o.host_name)
      .end_object();
}

// The outermost record, which nests the others. `primaryGpuIndex` is written as it stands, without
// a check against the length of `gpus`.
void write_json(json::Writer& w, const HardwareSnapshot& s) {
  w.begin_object()
      .member("gpus", s.gpus)
      .member("primaryGpuIndex", s.primary_gpu_index)
      .member("cpu", s.cpu)
      .member("ram", s.ram)
      .member("disks", s.disks)
      .member("os", s.os)
      .member("probedAt", s.probed_at)
      .end_object();
}

}  // namespace varno
