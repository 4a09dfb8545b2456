// The processors and memory of the machine probe (system_info.h): /proc/cpuinfo, /proc/stat and
// /proc/meminfo, cpufreq and the core topology under /sys.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <string_view>

#include "base/text.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "probe/system_files.h"
#include "probe/system_info.h"

namespace varno {
namespace {

namespace fs = std::filesystem;
using system_files::for_each_line;
using system_files::read_text;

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

template <typename T>
std::optional<T> parse_number(std::string_view s) {
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return value;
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
    if (const auto mhz = read_cpufreq_mhz(paths, *numbers[i])) cpus[i].frequency_mhz = *mhz;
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

}  // namespace

std::optional<uint64_t> read_cpufreq_mhz(const SystemPaths& paths, unsigned cpu) {
  const auto khz = read_text(paths.sys / "devices/system/cpu" / ("cpu" + std::to_string(cpu)) /
                             "cpufreq/scaling_cur_freq");
  if (const auto v = khz ? parse_number<uint64_t>(trim(*khz)) : std::nullopt) return *v / 1000;
  return std::nullopt;
}

// The first logical processor's clock: its block of /proc/cpuinfo ("cpu MHz"), else cpufreq of that
// processor. The kernel writes the text one processor at a time, so under the real /proc a short read
// of a kept descriptor makes it write only the first few blocks.
std::optional<uint64_t> read_first_processor_mhz(const SystemPaths& paths) {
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
    if (const auto v = read_cpufreq_mhz(paths, *number)) return v;
  }
  return 0;
}

MemoryFigures read_memory_figures(const SystemPaths& paths) {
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

SystemInfo SystemInfo::snapshot(const SystemPaths& paths) {
  SystemInfo info(paths);
  info.processors_ = read_processors(info.paths_);
  if (const auto t = read_cpu_times(info.paths_)) {
    info.last_busy_ = t->busy;
    info.last_total_ = t->total;
  }
  info.memory_ = read_memory_figures(info.paths_);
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
  memory_ = read_memory_figures(paths_);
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

}  // namespace varno
