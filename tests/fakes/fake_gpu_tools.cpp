#include "fakes/fake_gpu_tools.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace varno::testing {
namespace {

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

void put_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

// Counts whole lines only: "init" occurs twice in "init\nshutdown\ninit\n", while "reinit\n" is
// rejected because the match does not start a line. A last line without a newline is not counted,
// and a missing file gives 0.
int count_lines(const std::filesystem::path& path, const std::string& line) {
  if (!std::filesystem::exists(path)) return 0;
  const auto text = read_file(path);
  int n = 0;
  for (size_t pos = 0; (pos = text.find(line + "\n", pos)) != std::string::npos; pos += line.size() + 1) {
    if (pos == 0 || text[pos - 1] == '\n') ++n;
  }
  return n;
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(get_env(name_)) {
  put_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
  // An empty old_ unsets the variable, so one that did not exist before does not come back as an
  // empty string.
  put_env(name_, old_);
}

FakeNvml::FakeNvml(const nlohmann::json& fixture)
    : fixture_env_("VARNO_FAKE_NVML_FIXTURE", (dir_.path() / "fixture.json").string()),
      log_env_("VARNO_FAKE_NVML_LOG", (dir_.path() / "calls.log").string()) {
  // The log is not created here, so both counters read 0 until the library's first call.
  write_file(dir_.path() / "fixture.json", fixture.dump());
}

std::string FakeNvml::library() {
  return VARNO_FAKE_NVML_PATH;
}

int FakeNvml::init_calls() const {
  return count_lines(dir_.path() / "calls.log", "init");
}
int FakeNvml::shutdown_calls() const {
  return count_lines(dir_.path() / "calls.log", "shutdown");
}

// PATH is read before path_env_ replaces it, so the old search path stays behind the fake's folder
// and other programs are still found.
FakeNvidiaSmi::FakeNvidiaSmi(const std::string& output, int exit_status, bool hang)
    : path_env_("PATH", std::string(VARNO_FAKE_SMI_DIR) + ":" + get_env("PATH").value_or("/usr/bin:/bin")),
      output_env_("VARNO_FAKE_SMI_OUTPUT", (dir_.path() / "output.csv").string()),
      args_env_("VARNO_FAKE_SMI_ARGS", (dir_.path() / "args.txt").string()),
      exit_env_("VARNO_FAKE_SMI_EXIT", std::to_string(exit_status)),
      hang_env_("VARNO_FAKE_SMI_HANG", hang ? std::optional<std::string>("1") : std::nullopt) {
  write_file(dir_.path() / "output.csv", output);
}

bool FakeNvidiaSmi::was_started() const {
  return std::filesystem::exists(dir_.path() / "args.txt");
}

std::vector<std::string> FakeNvidiaSmi::recorded_args() const {
  std::vector<std::string> args;
  if (!was_started()) return args;
  const auto text = read_file(dir_.path() / "args.txt");
  for (size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    // Without a final newline, end is npos and substr clips the count to the rest of the text. An
    // empty argument is kept: "a\n\nb\n" gives "a", "" and "b".
    args.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

NoGpuTools::NoGpuTools()
    : path_env_("PATH", dir_.path().string()), library_env_("VARNO_NVML_LIBRARY", std::nullopt) {}

nlohmann::json one_gpu_fixture() {
  constexpr std::uint64_t kMiB = 1'048'576;
  // The memory figures run total, free, used, the order in which nvmlDeviceGetMemoryInfo reads
  // them; 20 + 4 GiB make up the 24.
  return {{"driverVersion", "551.86"},
          {"cudaDriverVersion", 12040},
          {"devices",
           {{{"name", "Fake RTX 4090"},
             {"pci", {0, 0x2b, 0}},
             {"cc", {8, 9}},
             {"memory", {24 * 1024 * kMiB, 20 * 1024 * kMiB, 4 * 1024 * kMiB}},
             {"utilization", 37},
             {"temperature", 45},
             {"powerMw", 1500},
             {"clockGraphics", 210},
             {"clockMemory", 10501}}}}};
}

}  // namespace varno::testing
