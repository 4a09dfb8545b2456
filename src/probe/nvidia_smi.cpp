/*
 * Gets GPU figures by running a command-line tool and parsing its comma-separated output. Control
 * passes from finding the program, through a run with a time limit, to a parser that turns each
 * line into one record or drops it. A failed run gives an empty list, while an unreadable figure
 * within a line becomes 0 and keeps the line. Names that PATH lacks are remembered in a small set
 * under its own mutex, shared by the callers in this process.
 */
#include "probe/nvidia_smi.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>

#include "base/mutex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/process.h"
#include "probe/gpu_probe.h"

namespace varno {
namespace {

// The order here is the column order gpu_of_line reads by index, from name at 0 to compute_cap at
// 10. A field added or moved needs the same change there and in kColumns.
constexpr std::string_view kQueryFields =
    "name,memory.total,memory.free,memory.used,utilization.gpu,temperature.gpu,power.draw,clocks.gr,"
    "clocks.mem,driver_version,compute_cap";
constexpr size_t kColumns = 11;

// An optional "+", then one or more digits, nothing else.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  // from_chars takes no leading plus, so it is removed first: "+7" gives 7, while "+", "+-7" and
  // "7 W" give nothing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// An optional sign, then one or more digits, nothing else.
std::optional<int32_t> parse_i32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  // Read as 64 bits and negated afterwards, because the digits of -2147483648 alone do not fit 32
  // bits. The range check then accepts that value and refuses 2147483648.
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(value);
}

// A decimal floating-point number (an optional sign; "inf" and "nan" included); 0 otherwise.
float parse_float_column(const std::vector<std::string>& columns, size_t index) {
  if (index >= columns.size()) return 0.0f;
  std::string_view s = columns[index];
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // from_chars reads a minus by itself, so without this check "+-3" would pass as -3.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return 0.0f;
  }
  float value = 0.0f;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0.0f;
  return value;
}

// Bare names found on no folder of PATH, each with the PATH it was looked up on. Like a management
// library that failed to load, a tool that is not there is not looked for again: the walk over PATH
// was most of a GPU probe's work on a machine without either. A new PATH looks again.
Mutex missing_mu;
std::set<std::string> missing_on_path VARNO_GUARDED_BY(missing_mu);
// At this size the whole set is emptied before the next insert, which bounds memory and costs no
// more than repeated lookups.
constexpr std::size_t kMissingKept = 16;

std::string path_key(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string key = program;
  // PATH cannot contain a NUL, so the last one in the key marks where the name ends and two
  // different pairs cannot share a key. An unset and an empty PATH give the same key.
  key += '\0';
  if (path != nullptr) key += path;
  return key;
}

// The program to start: a path as given, or the first executable of that name on PATH.
std::optional<std::filesystem::path> locate(const std::string& program) {
  // A name with a slash is returned unchecked; PATH and the set of missing names play no part for
  // it.
  if (!program.empty() && program.find('/') != std::string::npos) return program;
  if (nvidia_smi_known_missing(program)) return std::nullopt;
  std::string found = platform::find_on_path(program);
  // The lookup ran without the lock, so two threads may both miss and insert the same key, which a
  // set absorbs.
  if (found.empty()) {
    MutexLock lock(missing_mu);
    if (missing_on_path.size() >= kMissingKept) missing_on_path.clear();
    missing_on_path.insert(path_key(program));
    return std::nullopt;
  }
  return std::filesystem::path(found);
}

std::optional<GpuInfo> gpu_of_line(std::string_view line) {
  std::vector<std::string> cols;
  while (true) {
    const auto comma = line.find(',');
    // Without a comma left, substr takes the rest of the line as the last column; "a,b," gives
    // three columns, the last one empty.
    cols.emplace_back(trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  // A short line gives an empty text in place of a read past the end, and the major number then
  // fails to parse. "8.9" gives major 8; "[N/A]" drops the line.
  const std::string_view cc = cols.size() >= kColumns ? std::string_view(cols[10]) : std::string_view();
  const auto point = cc.find('.');
  const auto major = parse_i32(cc.substr(0, point));
  if (!major || *major < 5 || cols.size() < kColumns) return std::nullopt;

  GpuInfo gpu;
  gpu.name = cols[0];
  gpu.total_vram_bytes = parse_mib_column(cols, 1);
  gpu.telemetry.vram_free_bytes = parse_mib_column(cols, 2);
  gpu.telemetry.vram_used_bytes = parse_mib_column(cols, 3);
  gpu.telemetry.utilization_percent = parse_float_column(cols, 4);
  gpu.telemetry.temperature_c = parse_float_column(cols, 5);
  gpu.telemetry.power_watts = parse_float_column(cols, 6);
  gpu.telemetry.core_clock_mhz = parse_u32_column(cols, 7);
  gpu.telemetry.mem_clock_mhz = parse_u32_column(cols, 8);
  if (!cols[9].empty()) gpu.driver_version = cols[9];
  gpu.compute_capability = std::string(cc);
  // A capability without a point, such as "8", keeps its text but gets no architecture.
  if (point != std::string_view::npos) {
    if (const auto minor = parse_i32(cc.substr(point + 1)))
      gpu.architecture = gpu_architecture_name(*major, *minor);
  }
  return gpu;
}

}  // namespace

std::vector<std::string> nvidia_smi_arguments() {
  // The number parsers accept nothing after the digits, so with units a column like "24564 MiB"
  // would become 0.
  return {"--query-gpu=" + std::string(kQueryFields), "--format=csv,noheader,nounits"};
}

uint64_t parse_mib_column(const std::vector<std::string>& columns, size_t index) {
  if (index >= columns.size()) return 0;
  const auto mib = parse_unsigned<uint64_t>(columns[index]);
  // Checked before multiplying, since the product would wrap: 24564 gives 25757220864 bytes, and
  // anything above 17592186044415 gives 0.
  if (!mib || *mib > std::numeric_limits<uint64_t>::max() / 1'048'576) return 0;
  return *mib * 1'048'576;
}

uint32_t parse_u32_column(const std::vector<std::string>& columns, size_t index) {
  if (index >= columns.size()) return 0;
  return parse_unsigned<uint32_t>(columns[index]).value_or(0);
}

std::vector<GpuInfo> parse_nvidia_smi_csv(std::string_view output) {
  // `text` owns the bytes that `rest` and `line` view, so it must live until the loop ends; the
  // records hold copies.
  const std::string text = to_valid_utf8(output);
  std::string_view rest = text;
  std::vector<GpuInfo> gpus;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    // A last line without a newline is still parsed, and the emptied rest then ends the loop.
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty()) continue;
    if (auto gpu = gpu_of_line(line)) gpus.push_back(std::move(*gpu));
  }
  return gpus;
}

bool nvidia_smi_known_missing(const std::string& program) {
  // An empty name counts as missing, which makes locate give up before any lookup.
  if (program.empty()) return true;
  if (program.find('/') != std::string::npos) return false;
  const std::string key = path_key(program);
  MutexLock lock(missing_mu);
  return missing_on_path.contains(key);
}

std::vector<GpuInfo> run_nvidia_smi(const std::string& program, std::chrono::milliseconds limit) {
  const auto path = locate(program);
  if (!path) return {};
  platform::SpawnOptions spawn;
  spawn.program = *path;
  spawn.args = nvidia_smi_arguments();
  try {
    const auto run = platform::run_to_end(spawn, limit);
    // Output of a run that timed out or failed is discarded even if it has good lines, so a
    // partial list does not pass for a full one.
    if (run.timed_out || run.exit_status != 0) return {};
    return parse_nvidia_smi_csv(run.out);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace varno
