/*
 * Pins the exact JSON text of a hardware snapshot: key names, key order and the form of each
 * value. One full and one nearly empty snapshot are built by hand and compared with whole
 * literals, so renaming, moving or adding a field fails here. Absent optional values are written
 * as null and their keys stay in place.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "json/writer.h"
#include "probe/hardware_snapshot.h"

namespace varno {
namespace {

TEST(ProbeJson, SnapshotWithAGpu) {
  // The PCI id and CUDA version are left unset on purpose of the null check: both keys must still
  // appear.
  GpuInfo gpu;
  gpu.name = "Test Card";
  gpu.architecture = "Ada Lovelace";
  gpu.compute_capability = "8.9";
  gpu.driver_version = "551.86";
  gpu.total_vram_bytes = 25757220864;
  // Filled by position, used memory before free, so reordering the struct's members would change
  // what these numbers mean.
  gpu.telemetry = {1258291200, 24117248000, 3.0f, 45.0f, 30.5f, 210, 10501};

  HardwareSnapshot snap;
  snap.gpus = {gpu};
  // Index 0 is a real value and must be written as 0, distinct from the null of a machine without
  // a GPU.
  snap.primary_gpu_index = 0;
  snap.cpu = {"Test CPU", 8, 16, 3000, 12.5f};
  snap.ram = {17179869184, 8589934592, 8589934592};
  // The quotes in the second mount must come out escaped, or the text would no longer be valid
  // JSON.
  snap.disks = {{"/", 1000, 250, "SSD"}, {"/data \"x\"", 2000, 0, "Unknown(-1)"}};
  snap.os = {"Linux", "Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64", "host"};
  // The last three digits are milliseconds and appear as ".123"; the whole second in the next test
  // is written without a fraction.
  snap.probed_at = Timestamp(std::chrono::milliseconds(1700000000123));

  EXPECT_EQ(
      json::to_json(snap),
      R"j({"gpus":[{"name":"Test Card","pciId":null,"architecture":"Ada Lovelace","computeCapability":"8.9",)j"
      R"j("driverVersion":"551.86","cudaVersion":null,"totalVramBytes":25757220864,"telemetry":)j"
      R"j({"vramUsedBytes":1258291200,"vramFreeBytes":24117248000,"utilizationPercent":3.0,"temperatureC":45.0,)j"
      R"j("powerWatts":30.5,"coreClockMhz":210,"memClockMhz":10501}}],"primaryGpuIndex":0,)j"
      R"j("cpu":{"brand":"Test CPU","coreCount":8,"threadCount":16,"frequencyMhz":3000,"usagePercent":12.5},)j"
      R"j("ram":{"totalBytes":17179869184,"availableBytes":8589934592,"usedBytes":8589934592},)j"
      R"j("disks":[{"mount":"/","totalBytes":1000,"freeBytes":250,"kind":"SSD"},)j"
      R"j({"mount":"/data \"x\"","totalBytes":2000,"freeBytes":0,"kind":"Unknown(-1)"}],)j"
      R"j("os":{"name":"Linux","version":"Debian GNU/Linux 12 (bookworm)","kernelVersion":"6.1.0-18-amd64",)j"
      R"j("hostName":"host"},"probedAt":"2023-11-14T22:13:20.123Z"})j");
}

TEST(ProbeJson, EmptySnapshotAndOddFloats) {
  HardwareSnapshot snap;
  // 0.1f must print as 0.1, not as the longer digits it has once widened to double.
  snap.cpu = {"Unknown CPU", 0, 0, 0, 0.1f};
  snap.os = {"Linux", "", std::nullopt, "Unknown"};
  snap.probed_at = Timestamp(std::chrono::seconds(0));
  EXPECT_EQ(
      json::to_json(snap),
      R"j({"gpus":[],"primaryGpuIndex":null,)j"
      R"j("cpu":{"brand":"Unknown CPU","coreCount":0,"threadCount":0,"frequencyMhz":0,"usagePercent":0.1},)j"
      R"j("ram":{"totalBytes":0,"availableBytes":0,"usedBytes":0},"disks":[],)j"
      R"j("os":{"name":"Linux","version":"","kernelVersion":null,"hostName":"Unknown"},)j"
      R"j("probedAt":"1970-01-01T00:00:00Z"})j");

  // JSON has no form for NaN or infinity, so both become null, while the finite 1.5 beside them is
  // unaffected.
  GpuTelemetry t{0, 0, NAN, INFINITY, 1.5f, 0, 0};
  EXPECT_EQ(json::to_json(t),
            R"j({"vramUsedBytes":0,"vramFreeBytes":0,"utilizationPercent":null,"temperatureC":null,)j"
            R"j("powerWatts":1.5,"coreClockMhz":0,"memClockMhz":0})j");
}

}  // namespace
}  // namespace varno
