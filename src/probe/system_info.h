// The system-information facility on Linux: logical processors, processor usage and memory from /proc,
// physical cores from /sys, local volumes from the mount table, and operating-system facts.
// A `SystemInfo` is a plain record: not safe to share between threads without a lock of the caller's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/mount_table_signal.h"
#include "probe/hardware_snapshot.h"

namespace varno {

// Where the facility reads the system. The defaults are the real ones; tests point them at fixtures.
struct SystemPaths {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  std::filesystem::path os_release = "/etc/os-release";
};

struct LogicalProcessor {
  std::string brand;           // possibly empty
  uint64_t frequency_mhz = 0;  // current frequency as the kernel reports it, 0 when unknown
};

struct MemoryFigures {
  uint64_t total_bytes = 0;      // MemTotal, 0 when unreadable
  uint64_t available_bytes = 0;  // MemAvailable, 0 when unreadable
};

class SystemInfo {
 public:
  // A full snapshot: processors, processor usage (0 until the next refresh) and memory, read once.
  static SystemInfo snapshot(const SystemPaths& paths = {});

  // Re-reads the processor list and sets the usage to the share of busy time since the previous
  // refresh (or the snapshot). When no clock tick passed in between, the previous usage stays.
  void refresh_cpu_usage();
  // The two halves of `refresh_cpu_usage`: the processor list alone, and the usage alone (/proc/stat).
  void refresh_processors();
  void refresh_usage();
  void refresh_memory();

  const std::vector<LogicalProcessor>& processors() const { return processors_; }
  float cpu_usage_percent() const { return usage_percent_; }
  const MemoryFigures& memory() const { return memory_; }

 private:
  explicit SystemInfo(SystemPaths paths) : paths_(std::move(paths)) {}

  SystemPaths paths_;
  std::vector<LogicalProcessor> processors_;
  float usage_percent_ = 0.0f;
  // Jiffies of the last usage sample; nothing before the first readable one.
  std::optional<uint64_t> last_busy_;
  std::optional<uint64_t> last_total_;
  MemoryFigures memory_;
};

// The current clock of logical processor `cpu` from cpufreq (scaling_cur_freq, in kHz), which the kernel
// answers without asking the processors; nothing when the machine has no cpufreq.
std::optional<uint64_t> read_cpufreq_mhz(const SystemPaths& paths, unsigned cpu);

// The current clock of the first logical processor listed, as a refreshed processor list gives it (its
// "cpu MHz", else cpufreq of its number, else 0); nothing when no processor is listed.
std::optional<uint64_t> read_first_processor_mhz(const SystemPaths& paths = {});

// Total and available memory from /proc/meminfo alone (what a snapshot reads for `memory`).
MemoryFigures read_memory_figures(const SystemPaths& paths = {});

// Physical cores (distinct core sibling sets under /sys/devices/system/cpu), nothing when unreadable.
std::optional<uint64_t> count_physical_cores(const SystemPaths& paths = {});

// Local volumes in mount-table order: block-device file systems only, one entry per device (its first
// mount point). Sizes are 0 when the volume cannot be measured; the kind comes from the disk's
// rotational flag ("Unknown(-1)" when unreadable).
std::vector<DiskInfo> list_volumes(const SystemPaths& paths = {});

// `list_volumes` for a caller that asks again and again: what only changes with the mount table (the
// volumes, their mount points, where each disk's rotational flag is, kept open) is worked out again
// only when the table changed, which under the real /proc the kernel tells a kept descriptor of
// /proc/self/mounts (a made-up table is read on every call). Sizes and flags are read on every call,
// so each call answers as `list_volumes` would at that moment. Not safe to share between threads
// without a lock of the caller's.
class VolumeTable {
 public:
  explicit VolumeTable(SystemPaths paths = {});
  ~VolumeTable();
  VolumeTable(const VolumeTable&) = delete;
  VolumeTable& operator=(const VolumeTable&) = delete;

  std::vector<DiskInfo> list();
  // Whether the last table read lists a volume of a user-space file system (FUSE), whose measuring
  // waits on the program that serves it.
  bool has_user_space_volume() const { return user_space_; }

 private:
  struct Volume;
  bool table_changed();
  void read_table();

  SystemPaths paths_;
  platform::MountTableSignal watch_;
  bool read_once_ = false;
  bool user_space_ = false;
  std::vector<Volume> volumes_;
};

// "Linux", the distribution (os-release PRETTY_NAME, else NAME and VERSION_ID), the kernel release and
// the host name.
OsInfo read_os_info(const SystemPaths& paths = {});

// `read_os_info` for a caller that asks again and again: the os-release file is looked at on every call
// (one stat) and read and parsed again only when it is another file or was changed (device, inode,
// size, modification or change time differ); uname answers every call. Not safe to share between
// threads without a lock of the caller's.
class OsInfoReader {
 public:
  explicit OsInfoReader(SystemPaths paths = {});
  OsInfo read();

 private:
  // All zero when the file is missing.
  struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtime_s = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_s = 0;
    int64_t ctime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
  };

  SystemPaths paths_;
  std::optional<FileIdentity> last_;
  std::string version_;
};

}  // namespace varno
