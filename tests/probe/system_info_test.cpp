/*
 * Checks the readers of /proc, /sys and os-release, mostly on small files whose figures can be
 * worked out by hand. Functions such as list_volumes and read_os_info give one answer for a set of
 * paths, while SystemInfo, VolumeTable and OsInfoReader live across calls, so their tests change
 * the files under a living object and ask again. Where the real machine is read, kept state has to
 * agree with a fresh read. Processor usage compares two samples, so a snapshot comes first and a
 * refresh gives the first useful figure.
 */
#include "probe/system_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "probe/fake_system.h"

namespace varno {
namespace {

namespace fs = std::filesystem;
using testing::FakeSystem;
using testing::write_file;

// The three blocks differ in their clock: one with a fraction, one below it in speed, and one with
// no clock line at all.
constexpr const char* kCpuInfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Test CPU @ 3.00GHz\ncpu MHz\t\t: 2995.871\n\n"
    "processor\t: 1\nmodel name\t: Test CPU @ 3.00GHz\ncpu MHz\t\t: 800.000\n\n"
    "processor\t: 2\nmodel name\t: Test CPU @ 3.00GHz\n\n";

TEST(SystemInfo, ProcessorsFromCpuInfo) {
  FakeSystem sys;
  sys.proc("cpuinfo", kCpuInfo);
  // Only the third processor gets this file, since it is the one without a clock in cpuinfo.
  // 1200000 kHz / 1000 gives 1200 MHz.
  sys.sys("devices/system/cpu/cpu2/cpufreq/scaling_cur_freq", "1200000\n");
  const auto info = SystemInfo::snapshot(sys.paths);
  ASSERT_EQ(info.processors().size(), 3u);
  EXPECT_EQ(info.processors()[0].brand, "Test CPU @ 3.00GHz");
  // The fraction is cut off, not rounded: 2995.871 becomes 2995.
  EXPECT_EQ(info.processors()[0].frequency_mhz, 2995u);
  EXPECT_EQ(info.processors()[1].frequency_mhz, 800u);
  EXPECT_EQ(info.processors()[2].frequency_mhz, 1200u);  // from cpufreq, in kHz

  FakeSystem empty;
  // A missing cpuinfo gives an empty list and no failure.
  EXPECT_TRUE(SystemInfo::snapshot(empty.paths).processors().empty());
}

TEST(SystemInfo, UsageIsTheBusyShareBetweenRefreshes) {
  FakeSystem sys;
  // user nice system idle iowait irq softirq steal guest guest_nice
  sys.proc("stat", "cpu  100 0 100 700 100 0 0 0 50 0\ncpu0 1 2 3 4\n");
  auto info = SystemInfo::snapshot(sys.paths);
  // A single sample has nothing to be compared with, so usage starts at 0.
  EXPECT_EQ(info.cpu_usage_percent(), 0.0f);

  // Idle and iowait both count as idle: 800 becomes 1000 while the total goes from 1000 to 1400.
  // Guest time is already part of user time; adding its 40 again would give 240 of 440, not 50%.
  sys.proc("stat", "cpu  250 0 150 850 150 0 0 0 90 0\n");  // +200 busy of +400
  info.refresh_cpu_usage();
  EXPECT_FLOAT_EQ(info.cpu_usage_percent(), 50.0f);

  // With the same text the total has not moved, and the share would be 0 / 0.
  info.refresh_cpu_usage();  // no tick since: the last figure stays
  EXPECT_FLOAT_EQ(info.cpu_usage_percent(), 50.0f);

  sys.proc("stat", "cpu  250 0 150 950 150 0 0 0 90 0\n");  // idle only
  info.refresh_cpu_usage();
  EXPECT_FLOAT_EQ(info.cpu_usage_percent(), 0.0f);
}

TEST(SystemInfo, MemoryFromMemInfo) {
  FakeSystem sys;
  sys.proc("meminfo",
           "MemTotal:       16309924 kB\nMemFree:         1000000 kB\nMemAvailable:   12000000 kB\n");
  auto info = SystemInfo::snapshot(sys.paths);
  // The kernel's "kB" means 1024 bytes, hence the factor.
  EXPECT_EQ(info.memory().total_bytes, 16309924ull * 1024);
  EXPECT_EQ(info.memory().available_bytes, 12000000ull * 1024);

  sys.proc("meminfo", "MemTotal: 2048 kB\nMemFree: 1024 kB\n");  // kernels without MemAvailable
  info.refresh_memory();
  EXPECT_EQ(info.memory().available_bytes, 1024u * 1024);

  // When the file is gone the figures drop to zero; the earlier ones are not kept, unlike the
  // usage figure after a refresh without a tick.
  fs::remove(sys.paths.proc / "meminfo");
  info.refresh_memory();
  EXPECT_EQ(info.memory().total_bytes, 0u);
  EXPECT_EQ(info.memory().available_bytes, 0u);
}

// The real /proc is read through descriptors kept open: every call still reads the kernel's current
// text from its start, and the figures are those of a fresh read of the file.
TEST(SystemInfo, RealProcReadsAgainOnEveryCall) {
  // An independent read through its own stream. It relies on MemTotal being the first line, and on
  // the total staying put while available memory moves.
  auto mem_total_of_fresh_read = [] {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    in >> key >> kib;
    EXPECT_EQ(key, "MemTotal:");
    return kib * 1024;
  };
  // Repeated because a read that carried on from the old offset would still get the first round
  // right.
  for (int i = 0; i < 3; ++i) {
    const auto memory = read_memory_figures();
    EXPECT_EQ(memory.total_bytes, mem_total_of_fresh_read());
    EXPECT_GT(memory.available_bytes, 0u);
    EXPECT_LE(memory.available_bytes, memory.total_bytes);
  }
  // This thread keeps a processor busy between the reads of /proc/stat, so each read sees busy time.
  auto info = SystemInfo::snapshot();
  for (int i = 0; i < 2; ++i) {
    // /proc/stat counts in ticks, commonly 10 ms each, so the loop has to last for several of them
    // before busy time is sure to show.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
    while (std::chrono::steady_clock::now() < until) {
    }
    info.refresh_usage();
    EXPECT_GT(info.cpu_usage_percent(), 0.0f);
    EXPECT_LE(info.cpu_usage_percent(), 100.0f);
  }
}

TEST(SystemInfo, PhysicalCoresAreDistinctSiblingSets) {
  FakeSystem sys;
  // Processors 0 and 1 name the same set, as do 2 and 3, so these four count as two cores.
  // Processor 4 below adds the third.
  for (int cpu = 0; cpu < 4; ++cpu) {
    sys.sys("devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/core_cpus_list",
            cpu < 2 ? "0-1\n" : "2-3\n");
  }
  sys.sys("devices/system/cpu/cpu4/topology/thread_siblings_list", "4\n");  // older kernels
  // These directory names also begin with "cpu" but carry no number, so they must not be taken for
  // processors.
  sys.sys("devices/system/cpu/cpufreq/policy0/x", "");
  sys.sys("devices/system/cpu/cpuidle/x", "");
  EXPECT_EQ(count_physical_cores(sys.paths), 3u);

  FakeSystem empty;
  // No topology gives no count at all, which differs from 0 and lets a caller choose its own
  // fallback.
  EXPECT_EQ(count_physical_cores(empty.paths), std::nullopt);
}

TEST(SystemInfo, VolumesAreLocalBlockDevicesOncePerDevice) {
  FakeSystem sys;
  const auto root = sys.mount_point("root");
  // The space in this name is written as \040 in the mount table, and the volume must be reported
  // with the space restored.
  const auto data = sys.mount_point("my data");
  const auto usb = sys.mount_point("usb");
  const auto bind = sys.mount_point("bind");
  // Four of the ten lines survive. The proc, tmpfs, overlay, nfs and squashfs loop entries are not
  // local disks, and the second line for nvme0n1p2 repeats a device already listed, so its first
  // mount point stands.
  sys.proc("self/mounts",
           "proc /proc proc rw 0 0\n"
           "tmpfs /run tmpfs rw 0 0\n"
           "overlay /merged overlay rw 0 0\n"
           "server:/export /net nfs rw 0 0\n"
           "/dev/nvme0n1p2 " +
               root.string() +
               " ext4 rw 0 0\n"
               "/dev/sdb1 " +
               (sys.dir.path() / "mnt/my\\040data").string() +
               " xfs rw 0 0\n"
               "/dev/loop3 /snap/core/1 squashfs ro 0 0\n"
               "/dev/nvme0n1p2 " +
               bind.string() +
               " ext4 rw 0 0\n"
               "/dev/sdc " +
               usb.string() +
               " vfat rw 0 0\n"
               "/dev/sdd1 /nonexistent/mount ext4 rw 0 0\n");
  // Partitions have no queue of their own: the disk's holds the flag.
  sys.sys("devices/nvme0n1/queue/rotational", "0\n");
  // The partition file marks this directory as part of a disk, so the flag is looked up one level
  // higher.
  sys.sys("devices/nvme0n1/nvme0n1p2/partition", "2\n");
  sys.sys("devices/sdb/queue/rotational", "1\n");
  sys.sys("devices/sdb/sdb1/partition", "1\n");
  fs::create_directories(sys.paths.sys / "class/block");
  // As in the real /sys, the entry is a link. It has to be resolved before going to the parent,
  // because the parent of the link itself is class/block, which has no queue.
  fs::create_symlink("../../devices/nvme0n1/nvme0n1p2", sys.paths.sys / "class/block/nvme0n1p2");
  fs::create_symlink("../../devices/sdb/sdb1", sys.paths.sys / "class/block/sdb1");

  const auto disks = list_volumes(sys.paths);
  ASSERT_EQ(disks.size(), 4u);
  EXPECT_EQ(disks[0].mount, root.string());
  EXPECT_EQ(disks[0].kind, "SSD");
  EXPECT_GT(disks[0].total_bytes, 0u);
  EXPECT_LE(disks[0].free_bytes, disks[0].total_bytes);
  EXPECT_EQ(disks[1].mount, data.string());
  EXPECT_EQ(disks[1].kind, "HDD");
  EXPECT_EQ(disks[2].mount, usb.string());
  // Nothing was written under /sys for sdc, so its kind cannot be told; the volume is listed all
  // the same.
  EXPECT_EQ(disks[2].kind, "Unknown(-1)");
  EXPECT_EQ(disks[3].mount, "/nonexistent/mount");
  EXPECT_EQ(disks[3].total_bytes, 0u);  // cannot be measured; the snapshot leaves it out
}

TEST(SystemInfo, OperatingSystemIsLinuxWithItsDistribution) {
  // PRETTY_NAME wins when present; otherwise NAME and VERSION_ID are joined with a space. Double,
  // single and missing quotes are all accepted, and a missing file gives an empty version.
  struct Case {
    std::optional<std::string> os_release;
    std::string version;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME='Arch Linux'\nVERSION_ID=rolling\n", "Arch Linux rolling"},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    FakeSystem sys;
    if (c.os_release) write_file(sys.paths.os_release, *c.os_release);
    const auto os = read_os_info(sys.paths);
    EXPECT_EQ(os.name, "Linux");
    EXPECT_EQ(os.version, c.version);
    // The fake system holds no kernel or host name, so both come from the running machine and can
    // only be checked for being present.
    ASSERT_TRUE(os.kernel_version.has_value());
    EXPECT_FALSE(os.kernel_version->empty());
    EXPECT_FALSE(os.host_name.empty());
  }
}

// The first processor's clock as a refreshed list gives it, read from the start of the text alone.
TEST(SystemInfo, FirstProcessorClock) {
  // A listed processor without a clock gives 0, while no processor at all gives nothing. A clock
  // of 0 counts as missing and leads to cpufreq, found by the number in the block, here cpu3, and
  // not by its position in the list.
  const struct Case {
    const char* what;
    std::optional<std::string> cpuinfo;
    std::optional<std::string> cpufreq_of_3;
    std::optional<uint64_t> mhz;
  } cases[] = {
      {"its cpu MHz", kCpuInfo, std::nullopt, 2995},
      {"the next block's clock is not taken",
       "processor : 3\nmodel name : x\n\nprocessor : 4\ncpu MHz : 100\n", std::nullopt, 0},
      {"cpufreq of its number", "processor : 3\nmodel name : x\ncpu MHz : 0\n\nprocessor : 4\n", "1500000\n",
       1500},
      {"no processor listed", "", std::nullopt, std::nullopt},
      {"no cpuinfo", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeSystem sys;
    if (c.cpuinfo) sys.proc("cpuinfo", *c.cpuinfo);
    if (c.cpufreq_of_3) sys.sys("devices/system/cpu/cpu3/cpufreq/scaling_cur_freq", *c.cpufreq_of_3);
    EXPECT_EQ(read_first_processor_mhz(sys.paths), c.mhz) << c.what;
  }
  EXPECT_TRUE(read_first_processor_mhz().has_value());
}

// A kept table answers every call as a fresh list would at that moment.
TEST(SystemInfo, KeptVolumeTableAnswersAsAFreshList) {
  FakeSystem sys;
  const auto root = sys.mount_point("root");
  const auto usb = sys.mount_point("usb");
  // A whole disk has the queue in its own directory, so no step up to a parent is needed here.
  sys.sys("devices/sda/queue/rotational", "0\n");
  fs::create_directories(sys.paths.sys / "class/block");
  fs::create_symlink("../../devices/sda", sys.paths.sys / "class/block/sda");
  sys.proc("self/mounts", "/dev/sda " + root.string() + " ext4 rw 0 0\n");
  VolumeTable table(sys.paths);
  auto disks = table.list();
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].kind, "SSD");
  EXPECT_FALSE(table.has_user_space_volume());

  // A made-up table is read on every call: a new volume, a changed flag and a FUSE volume show at once.
  sys.sys("devices/sda/queue/rotational", "1\n");
  sys.proc("self/mounts",
           "/dev/sda " + root.string() + " ext4 rw 0 0\n/dev/sdb1 " + usb.string() + " fuseblk rw 0 0\n");
  disks = table.list();
  ASSERT_EQ(disks.size(), 2u);
  // The kind of a volume already listed is read again too; a value remembered from the first call
  // would still say SSD.
  EXPECT_EQ(disks[0].kind, "HDD");
  EXPECT_EQ(disks[1].mount, usb.string());
  EXPECT_EQ(disks[1].kind, "Unknown(-1)");
  EXPECT_TRUE(table.has_user_space_volume());

  // The real table: kept between calls, the same volumes, kinds and sizes as a fresh list.
  VolumeTable real;
  for (int i = 0; i < 3; ++i) {
    const auto kept = real.list();
    const auto fresh = list_volumes();
    ASSERT_EQ(kept.size(), fresh.size());
    // Free space is not compared, because other processes may write to the disks between the two
    // lists.
    for (size_t d = 0; d < kept.size(); ++d) {
      EXPECT_EQ(kept[d].mount, fresh[d].mount);
      EXPECT_EQ(kept[d].kind, fresh[d].kind);
      EXPECT_EQ(kept[d].total_bytes, fresh[d].total_bytes);
    }
  }
}

TEST(SystemInfo, OsReleaseIsReadAgainWhenTheFileChanged) {
  FakeSystem sys;
  // Built before the file exists, so the reader must also notice a file that appears later.
  OsInfoReader reader(sys.paths);
  EXPECT_EQ(reader.read().version, "");
  write_file(sys.paths.os_release, "PRETTY_NAME=\"First 1\"\n");
  EXPECT_EQ(reader.read().version, "First 1");
  // A second read of an unchanged file must give the same answer.
  EXPECT_EQ(reader.read().version, "First 1");
  // This text differs from the first in length as well, so the file's size changes along with its
  // content.
  write_file(sys.paths.os_release, "PRETTY_NAME=\"Second 22\"\n");
  EXPECT_EQ(reader.read().version, "Second 22");
  // Removing the file must also drop the text read earlier; otherwise "Second 22" would live on.
  fs::remove(sys.paths.os_release);
  EXPECT_EQ(reader.read().version, "");
  EXPECT_EQ(OsInfoReader().read(), read_os_info());
}

}  // namespace
}  // namespace varno
