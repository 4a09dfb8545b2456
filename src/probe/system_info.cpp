#include "probe/system_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>
#include <string_view>

#include "base/text.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "platform/fs.h"
#include "platform/os_info.h"

namespace varno {
namespace {

namespace fs = std::filesystem;

// The whole of a small system file, or nothing when unreadable.
std::optional<std::string> read_text(const fs::path& path) {
  return platform::read_whole_file(path, 8 << 20);
}

// A file of the real /proc held open for the process's life. The kernel makes such a file's text anew
// on every read from its start, so one positioned read gives the current figures without the path walk,
// the open and the close of a fresh read (most of its cost here). Each thread keeps its own: the reads
// of one open file wait for each other on the file's lock in the kernel.
class KeptProcFile {
 public:
  explicit KeptProcFile(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}

  // The text from its start, up to `max` bytes (at most kHeadBytes); nothing when the file is not open
  // or the read fails.
  std::optional<std::string> read_head(size_t max = kHeadBytes) const {
    if (!fd_.valid()) return std::nullopt;
    char buf[kHeadBytes];
    const ssize_t n = ::pread(fd_.get(), buf, std::min(max, sizeof buf), 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  static constexpr size_t kHeadBytes = 16384;

 private:
  const UniqueFd fd_;
};

enum class ProcFile { meminfo, stat };

// The current text of /proc/meminfo or /proc/stat; under the real /proc through a kept descriptor. With
// `whole`, a text that fills the kept read is read afresh instead (a second positioned read could meet
// a newer text than the first); without it, the start of the text is enough.
std::optional<std::string> read_proc_file(const SystemPaths& paths, ProcFile which, bool whole) {
  const char* name = which == ProcFile::meminfo ? "meminfo" : "stat";
  if (paths.proc.native() == "/proc") {
    thread_local const KeptProcFile meminfo("/proc/meminfo");
    thread_local const KeptProcFile stat("/proc/stat");
    auto text = (which == ProcFile::meminfo ? meminfo : stat).read_head();
    if (text && (!whole || text->size() < KeptProcFile::kHeadBytes)) return text;
  }
  return read_text(paths.proc / name);
}

// Calls `fn(line)` for every line of `text`.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const auto newline = text.find('\n');
    fn(text.substr(0, newline));
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
}

template <typename T>
std::optional<T> parse_number(std::string_view s) {
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return value;
}

std::optional<uint64_t> cpufreq_mhz(const SystemPaths& paths, unsigned cpu) {
  const auto khz = read_text(paths.sys / "devices/system/cpu" / ("cpu" + std::to_string(cpu)) /
                             "cpufreq/scaling_cur_freq");
  if (const auto v = khz ? parse_number<uint64_t>(trim(*khz)) : std::nullopt) return *v / 1000;
  return std::nullopt;
}

// /proc/cpuinfo: one block per logical processor, each opened by its "processor" line.
std::vector<LogicalProcessor> read_processors(const SystemPaths& paths) {
  std::vector<LogicalProcessor> cpus;
  const auto text = read_text(paths.proc / "cpuinfo");
  if (!text) return cpus;
  std::vector<std::optional<unsigned>> numbers;
  for_each_line(*text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const auto key = trim(line.substr(0, colon));
    const auto value = trim(line.substr(colon + 1));
    if (key == "processor") {
      cpus.emplace_back();
      numbers.push_back(parse_number<unsigned>(value));
    } else if (cpus.empty()) {
      return;
    } else if (key == "model name") {
      cpus.back().brand = to_valid_utf8(value);
    } else if (key == "cpu MHz") {
      if (const auto mhz = parse_number<double>(value); mhz && *mhz >= 0) {
        cpus.back().frequency_mhz = static_cast<uint64_t>(*mhz);
      }
    }
  });
  // Processors without a "cpu MHz" line (most non-x86 kernels) report it through cpufreq, in kHz.
  for (size_t i = 0; i < cpus.size(); ++i) {
    if (cpus[i].frequency_mhz != 0 || !numbers[i]) continue;
    if (const auto mhz = cpufreq_mhz(paths, *numbers[i])) cpus[i].frequency_mhz = *mhz;
  }
  return cpus;
}

// The start of /proc/cpuinfo, holding at least the first processor's block, or the whole text.
std::optional<std::string> first_processor_text(const SystemPaths& paths) {
  constexpr size_t kFirstBlocks = 4096;
  if (paths.proc.native() == "/proc") {
    thread_local const KeptProcFile cpuinfo("/proc/cpuinfo");
    // A first block longer than the read: the whole text instead.
    if (auto head = cpuinfo.read_head(kFirstBlocks);
        head && (head->size() < kFirstBlocks || head->find("\n\n") != std::string::npos)) {
      return head;
    }
  }
  return read_text(paths.proc / "cpuinfo");
}

// The first logical processor's clock: its block of /proc/cpuinfo ("cpu MHz"), else cpufreq of that
// processor. The kernel writes the text one processor at a time, so under the real /proc a short read
// of a kept descriptor makes it write only the first few blocks.
std::optional<uint64_t> first_processor_mhz(const SystemPaths& paths) {
  const auto text = first_processor_text(paths);
  if (!text) return std::nullopt;
  std::optional<unsigned> number;
  std::optional<uint64_t> mhz;
  bool in_first = false;
  bool done = false;
  for_each_line(*text, [&](std::string_view line) {
    if (done) return;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const auto key = trim(line.substr(0, colon));
    const auto value = trim(line.substr(colon + 1));
    if (key == "processor") {
      if (in_first) {
        done = true;
        return;
      }
      in_first = true;
      number = parse_number<unsigned>(value);
    } else if (in_first && key == "cpu MHz") {
      if (const auto v = parse_number<double>(value); v && *v >= 0) mhz = static_cast<uint64_t>(*v);
    }
  });
  if (!in_first) return std::nullopt;
  if (mhz && *mhz != 0) return mhz;
  if (number) {
    if (const auto v = cpufreq_mhz(paths, *number)) return v;
  }
  return 0;
}

struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};

// The aggregate "cpu" line of /proc/stat: user nice system idle iowait irq softirq steal (guest time is
// already part of user and nice).
std::optional<CpuTimes> read_cpu_times(const SystemPaths& paths) {
  const auto text = read_proc_file(paths, ProcFile::stat, false);
  if (!text) return std::nullopt;
  std::string_view line(*text);
  line = line.substr(0, line.find('\n'));
  if (!line.starts_with("cpu ")) return std::nullopt;
  line.remove_prefix(4);
  uint64_t fields[8] = {};
  size_t count = 0;
  while (count < 8) {
    line = trim(line);
    const auto v = parse_number<uint64_t>(line.substr(0, line.find(' ')));
    if (!v) break;
    fields[count++] = *v;
    line.remove_prefix(std::min(line.size(), line.find(' ')));
  }
  if (count < 4) return std::nullopt;
  CpuTimes t;
  for (size_t i = 0; i < count; ++i) t.total += fields[i];
  t.busy = t.total - fields[3] - fields[4];
  return t;
}

MemoryFigures read_memory(const SystemPaths& paths) {
  MemoryFigures m;
  const auto text = read_proc_file(paths, ProcFile::meminfo, true);
  if (!text) return m;
  std::optional<uint64_t> total, available, free;
  // The three keys open the kernel's text, so the reading stops once it has them.
  for (std::string_view rest(*text); !rest.empty() && !(total && available && free);) {
    const auto newline = rest.find('\n');
    const auto line = rest.substr(0, newline);
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = line.substr(0, colon);
    auto* target = key == "MemTotal"       ? &total
                   : key == "MemAvailable" ? &available
                   : key == "MemFree"      ? &free
                                           : nullptr;
    if (target == nullptr) continue;
    if (const auto kib = parse_number<uint64_t>(trim(line.substr(colon + 1)))) *target = *kib * 1024;
  }
  if (!total) return m;
  m.total_bytes = *total;
  m.available_bytes = available.value_or(free.value_or(0));
  return m;
}

// A mount-table field with the kernel's octal escapes (\040 for a space) decoded.
std::string unescape_mount_field(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Read-only images and optical media, which are no volumes to keep models on.
bool is_image_file_system(std::string_view type) {
  return type == "squashfs" || type == "iso9660" || type == "udf" || type == "erofs";
}

// A disk's rotational flag, opened to be read on every call: a whole disk has its own queue; a partition
// shares the queue of the disk it belongs to. An invalid descriptor when neither file opens.
UniqueFd open_rotational_flag(const fs::path& block_dir) {
  for (const auto& queue : {block_dir / "queue/rotational", block_dir / "../queue/rotational"}) {
    UniqueFd fd(::open(queue.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.valid()) return fd;
  }
  return UniqueFd();
}

// "SSD" or "HDD" from the flag's current text; nothing when it reads as neither.
std::optional<std::string> rotational_kind(const UniqueFd& flag) {
  if (!flag.valid()) return std::nullopt;
  char buf[16];
  const ssize_t n = ::pread(flag.get(), buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  const auto v = trim(std::string_view(buf, static_cast<size_t>(n)));
  if (v == "0") return "SSD";
  if (v == "1") return "HDD";
  return std::nullopt;
}

// User-space file systems, whose measuring waits on the program that serves them.
bool is_user_space_file_system(std::string_view type) {
  return type == "fuse" || type == "fuseblk" || type.starts_with("fuse.");
}

}  // namespace

struct VolumeTable::Volume {
  std::string mount_text;  // the mount point as the answer gives it
  fs::path mount;
  // The disk's rotational flag by its name under /sys/class/block, then by the file system's device
  // number under /sys/dev/block (names like /dev/root have no node of their own).
  UniqueFd by_name;
  UniqueFd by_number;
};

VolumeTable::VolumeTable(SystemPaths paths) : paths_(std::move(paths)) {}
VolumeTable::~VolumeTable() = default;

bool VolumeTable::table_changed() {
  return !read_once_ || watch_.changed();
}

void VolumeTable::read_table() {
  // The watch opens before the table is read, so a change made after this reading is seen next time.
  if (!watch_.valid() && paths_.proc.native() == "/proc") watch_.open();
  read_once_ = true;
  volumes_.clear();
  user_space_ = false;
  const auto table = read_text(paths_.proc / "self/mounts");
  if (!table) return;
  std::set<std::string> devices;
  for_each_line(*table, [&](std::string_view line) {
    std::string_view fields[3];
    for (auto& field : fields) {
      line = trim(line);
      const auto space = line.find_first_of(" \t");
      field = line.substr(0, space);
      line.remove_prefix(std::min(line.size(), space));
    }
    const auto device = unescape_mount_field(fields[0]);
    if (!device.starts_with("/dev/") || is_image_file_system(fields[2])) return;
    std::error_code ec;
    auto canonical = fs::canonical(device, ec);
    if (!devices.insert(ec ? device : canonical.string()).second) return;

    Volume v;
    v.mount = unescape_mount_field(fields[1]);
    v.mount_text = to_valid_utf8(v.mount.string());
    const auto name = (ec ? fs::path(device) : canonical).filename();
    if (!name.empty()) v.by_name = open_rotational_flag(paths_.sys / "class/block" / name);
    struct stat st {};
    if (::stat(v.mount.c_str(), &st) == 0 && major(st.st_dev) != 0) {
      const auto id = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
      v.by_number = open_rotational_flag(paths_.sys / "dev/block" / id);
    }
    if (is_user_space_file_system(fields[2])) user_space_ = true;
    volumes_.push_back(std::move(v));
  });
}

std::vector<DiskInfo> VolumeTable::list() {
  if (table_changed()) read_table();
  std::vector<DiskInfo> disks;
  disks.reserve(volumes_.size());
  for (const auto& v : volumes_) {
    DiskInfo disk;
    disk.mount = v.mount_text;
    struct statvfs st {};
    if (::statvfs(v.mount.c_str(), &st) == 0) {
      disk.total_bytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
      disk.free_bytes = static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
    }
    auto kind = rotational_kind(v.by_name);
    if (!kind) kind = rotational_kind(v.by_number);
    disk.kind = kind.value_or("Unknown(-1)");
    disks.push_back(std::move(disk));
  }
  return disks;
}

OsInfoReader::OsInfoReader(SystemPaths paths) : paths_(std::move(paths)) {}

OsInfo OsInfoReader::read() {
  // The file the platform's reading takes: /etc/os-release, else /usr/lib/os-release, unless a test
  // names another.
  const bool real = paths_.os_release == SystemPaths{}.os_release;
  struct stat st {};
  bool found = ::stat(paths_.os_release.c_str(), &st) == 0;
  if (!found && real) found = ::stat("/usr/lib/os-release", &st) == 0;
  FileIdentity id;
  if (found) {
    id = {st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  }
  if (!last_ || *last_ != id) {
    const auto release = !found ? platform::OsRelease{}
                         : real ? platform::read_os_release()
                                : platform::read_os_release(paths_.os_release);
    version_ = to_valid_utf8(release.description().value_or(""));
    last_ = id;
  }
  OsInfo os;
  os.name = "Linux";
  os.version = version_;
  os.host_name = "Unknown";
  if (const auto kernel = platform::read_kernel_info()) {
    if (is_valid_utf8(kernel->release)) os.kernel_version = kernel->release;
    if (is_valid_utf8(kernel->host_name)) os.host_name = kernel->host_name;
  }
  return os;
}

SystemInfo SystemInfo::snapshot(const SystemPaths& paths) {
  SystemInfo info(paths);
  info.processors_ = read_processors(info.paths_);
  if (const auto t = read_cpu_times(info.paths_)) {
    info.last_busy_ = t->busy;
    info.last_total_ = t->total;
  }
  info.memory_ = read_memory(info.paths_);
  return info;
}

void SystemInfo::refresh_cpu_usage() {
  refresh_processors();
  refresh_usage();
}

void SystemInfo::refresh_processors() {
  processors_ = read_processors(paths_);
}

void SystemInfo::refresh_usage() {
  const auto t = read_cpu_times(paths_);
  if (!t) return;
  if (last_total_ && t->total > *last_total_ && t->busy >= *last_busy_) {
    const double share =
        static_cast<double>(t->busy - *last_busy_) / static_cast<double>(t->total - *last_total_);
    usage_percent_ = static_cast<float>(std::clamp(share * 100.0, 0.0, 100.0));
  }
  last_busy_ = t->busy;
  last_total_ = t->total;
}

void SystemInfo::refresh_memory() {
  memory_ = read_memory(paths_);
}

std::optional<uint64_t> read_cpufreq_mhz(const SystemPaths& paths, unsigned cpu) {
  return cpufreq_mhz(paths, cpu);
}

std::optional<uint64_t> read_first_processor_mhz(const SystemPaths& paths) {
  return first_processor_mhz(paths);
}

MemoryFigures read_memory_figures(const SystemPaths& paths) {
  return read_memory(paths);
}

std::optional<uint64_t> count_physical_cores(const SystemPaths& paths) {
  std::error_code ec;
  std::set<std::string> cores;
  for (fs::directory_iterator it(paths.sys / "devices/system/cpu", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.size() < 4 || !name.starts_with("cpu") ||
        !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    auto siblings = read_text(it->path() / "topology/core_cpus_list");
    if (!siblings) siblings = read_text(it->path() / "topology/thread_siblings_list");
    if (siblings) cores.emplace(trim(*siblings));
  }
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

std::vector<DiskInfo> list_volumes(const SystemPaths& paths) {
  return VolumeTable(paths).list();
}

OsInfo read_os_info(const SystemPaths& paths) {
  return OsInfoReader(paths).read();
}

}  // namespace varno
