/*
 * Checks how a MachineProbe joins processor, memory, disk, system and GPU readings into one
 * snapshot. Tests on the real machine can only check ranges and relations, while those that point
 * the paths at a FakeSystem expect exact figures. The probe keeps state between calls, such as the
 * processor sample that usage is measured against, so the order in which a test writes files,
 * builds the probe and calls it is part of what is tested.
 */
#include "probe/hardware_probe.h"

#include <gtest/gtest.h>

#include "fakes/fake_gpu_tools.h"
#include "probe/fake_system.h"

namespace varno {
namespace {

using testing::FakeNvml;
using testing::FakeSystem;
using testing::NoGpuTools;

// Naming a path that does not exist keeps an NVIDIA library installed on the test machine out of
// the result.
MachineProbeOptions without_gpu_sources() {
  MachineProbeOptions o;
  o.gpu.nvml_library = "/nonexistent/libnvidia-ml.so.1";
  return o;
}

TEST(MachineProbe, DescribesThisMachine) {
  NoGpuTools no_tools;
  MachineProbe probe(without_gpu_sources());
  // Taken before the probe so that, with the second clock reading at the end, it brackets the
  // snapshot's time stamp.
  const auto before = now_utc();
  const auto snap = probe.probe();

  EXPECT_FALSE(snap.cpu.brand.empty());
  EXPECT_NE(snap.cpu.brand, "Unknown CPU");
  EXPECT_GE(snap.cpu.thread_count, 1u);
  EXPECT_GE(snap.cpu.core_count, 1u);
  EXPECT_LE(snap.cpu.core_count, snap.cpu.thread_count);
  EXPECT_GE(snap.cpu.usage_percent, 0.0f);
  EXPECT_LE(snap.cpu.usage_percent, 100.0f);
  EXPECT_GT(snap.ram.total_bytes, 0u);
  // Used memory is derived from the other two figures, so this holds exactly even while the
  // machine's memory use changes.
  EXPECT_EQ(snap.ram.used_bytes, snap.ram.total_bytes - snap.ram.available_bytes);
  ASSERT_FALSE(snap.disks.empty());
  for (const auto& d : snap.disks) {
    EXPECT_GT(d.total_bytes, 0u) << d.mount;
    EXPECT_LE(d.free_bytes, d.total_bytes) << d.mount;
    EXPECT_TRUE(d.kind == "SSD" || d.kind == "HDD" || d.kind == "Unknown(-1)") << d.kind;
  }
  EXPECT_EQ(snap.os.name, "Linux");
  EXPECT_FALSE(snap.os.version.empty());
  EXPECT_TRUE(snap.os.kernel_version.has_value());
  EXPECT_TRUE(snap.gpus.empty());
  // With no GPU the index is absent; 0 would point into an empty list.
  EXPECT_EQ(snap.primary_gpu_index, std::nullopt);
  EXPECT_GE(snap.probed_at, before);
  EXPECT_LE(snap.probed_at, now_utc());
}

TEST(MachineProbe, ProcessWideProbeAnswersEveryCall) {
  NoGpuTools no_tools;
  const auto first = probe_hardware();
  const auto second = probe_hardware();
  EXPECT_GE(second.probed_at, first.probed_at);
  // Only facts that stay the same while the process runs are compared; usage, free memory and free
  // space may differ between the two calls.
  EXPECT_EQ(second.cpu.brand, first.cpu.brand);
  EXPECT_EQ(second.os, first.os);
}

TEST(MachineProbe, UnreadableSourcesGiveDefaults) {
  NoGpuTools no_tools;
  FakeSystem sys;
  // Total minus available would be 1000 - 2000, which wraps around in unsigned arithmetic, so used
  // memory has to stop at 0.
  sys.proc("meminfo", "MemTotal: 1000 kB\nMemAvailable: 2000 kB\n");
  sys.proc("self/mounts", "/dev/sdz1 /nonexistent/mount ext4 rw 0 0\n");
  auto options = without_gpu_sources();
  options.paths = sys.paths;
  MachineProbe probe(options);
  const auto snap = probe.probe();
  EXPECT_EQ(snap.cpu.brand, "Unknown CPU");
  EXPECT_EQ(snap.cpu.thread_count, 0u);
  EXPECT_EQ(snap.cpu.core_count, 0u);
  EXPECT_EQ(snap.cpu.frequency_mhz, 0u);
  EXPECT_EQ(snap.ram.total_bytes, 1000u * 1024);
  EXPECT_EQ(snap.ram.used_bytes, 0u);  // more available than total
  EXPECT_TRUE(snap.disks.empty());     // a volume of size 0 is left out
  EXPECT_EQ(snap.os.version, "");
}

TEST(MachineProbe, CoresFallBackToThreadsAndUsageFollowsTheKeptSample) {
  NoGpuTools no_tools;
  FakeSystem sys;
  // The first model name is empty but present, so it is kept and does not turn into "Unknown CPU".
  // No topology files are written, so the core count falls back to the two threads.
  sys.proc("cpuinfo", "processor : 0\nmodel name : \ncpu MHz : 1000\n\nprocessor : 1\nmodel name : x\n");
  // This has to be in place before the probe is built, because construction takes the first
  // sample.
  sys.proc("stat", "cpu  0 0 0 100 0 0 0 0\n");
  auto options = without_gpu_sources();
  options.paths = sys.paths;
  MachineProbe probe(options);
  // Since the first sample, busy time grew by 75 and idle time by 25, so usage is 75 / (75 + 25) =
  // 75%.
  sys.proc("stat", "cpu  75 0 0 125 0 0 0 0\n");
  const auto snap = probe.probe();
  EXPECT_EQ(snap.cpu.brand, "");  // the first processor's text, unchanged
  EXPECT_EQ(snap.cpu.thread_count, 2u);
  EXPECT_EQ(snap.cpu.core_count, 2u);
  EXPECT_EQ(snap.cpu.frequency_mhz, 1000u);
  EXPECT_FLOAT_EQ(snap.cpu.usage_percent, 75.0f);
}

TEST(MachineProbe, AnswersAtOnceWithoutGpuSourcesAndFuseVolumes) {
  NoGpuTools no_tools;
  FakeSystem sys;
  const auto root = sys.mount_point("root");
  sys.proc("self/mounts", "/dev/sda " + root.string() + " ext4 rw 0 0\n");
  auto options = without_gpu_sources();
  // A path of its own, so that no other test's probe has already found it absent.
  options.gpu.nvml_library = "/nonexistent/machine-probe/libnvidia-ml.so.1";
  options.paths = sys.paths;
  MachineProbe probe(options);
  EXPECT_FALSE(probe.answers_at_once());  // the GPU sources were never tried
  (void)probe.probe();
  EXPECT_TRUE(probe.answers_at_once());
  // A FUSE volume is served by a user-space process, so measuring it may have to wait. One such
  // volume is enough to change the answer, even with the GPU sources known to be absent.
  sys.proc("self/mounts",
           "/dev/sda " + root.string() + " ext4 rw 0 0\n/dev/sdb1 " + root.string() + "/b fuseblk rw 0 0\n");
  (void)probe.probe();
  EXPECT_FALSE(probe.answers_at_once());
}

TEST(MachineProbe, ListsGpusWithThePrimaryIndex) {
  NoGpuTools no_tools;
  // Fake B has no memory reading and is still listed. The paths are left at their defaults here,
  // so the rest of the snapshot describes the real machine.
  const nlohmann::json fixture = {{"devices",
                                   {{{"name", "Fake A"}, {"cc", {8, 6}}, {"memory", {100, 60, 40}}},
                                    {{"name", "Fake B"}, {"cc", {7, 5}}}}}};
  FakeNvml nvml(fixture);
  MachineProbeOptions options;
  options.gpu.nvml_library = FakeNvml::library();
  MachineProbe probe(options);
  const auto snap = probe.probe();
  ASSERT_EQ(snap.gpus.size(), 2u);
  EXPECT_EQ(snap.gpus[0].name, "Fake A");
  EXPECT_EQ(snap.gpus[1].name, "Fake B");
  EXPECT_EQ(snap.primary_gpu_index, 0u);
}

}  // namespace
}  // namespace varno
