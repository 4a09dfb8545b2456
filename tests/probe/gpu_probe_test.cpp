/*
 * Runs probe_gpus against a fake NVML library described by JSON and a fake nvidia-smi that prints
 * fixed text. The library is asked first; the tool is started only when the library cannot be
 * loaded or initialised, and an initialised library that lists nothing still ends the search. The
 * fakes have to be in place before the probe runs, and they record calls, so the tests can check
 * that a shutdown follows a successful init and nothing else. The last tests cover when a probe
 * can answer at once and how compute capability maps to an architecture name.
 */
#include "probe/gpu_probe.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fakes/fake_gpu_tools.h"

namespace varno {
namespace {

using nlohmann::json;
using testing::FakeNvidiaSmi;
using testing::FakeNvml;
using testing::NoGpuTools;

constexpr uint64_t kMiB = 1'048'576;

// The memory triple is total, free, used, in bytes. Power is in milliwatts, so 1500 is expected
// back as 1.5 W. Tests erase keys from the result to make single readings fail.
json full_device(std::string name, int major, int minor) {
  return {{"name", name},         {"pci", {0, 0x2b, 0}},
          {"cc", {major, minor}}, {"memory", {24 * 1024 * kMiB, 20 * 1024 * kMiB, 4 * 1024 * kMiB}},
          {"utilization", 37},    {"temperature", 45},
          {"powerMw", 1500},      {"clockGraphics", 210},
          {"clockMemory", 10501}};
}

// The CUDA version is one packed number, major * 1000 + minor * 10: 12040 gives 12 and 40 / 10 =
// 4, reported as "12.4".
json system_with(json devices) {
  return {{"driverVersion", "551.86"}, {"cudaDriverVersion", 12040}, {"devices", std::move(devices)}};
}

GpuProbeOptions with_fake_library() {
  GpuProbeOptions o;
  o.nvml_library = FakeNvml::library();
  return o;
}

TEST(GpuProbeLibrary, ReportsEveryFieldOfAListedDevice) {
  NoGpuTools no_tools;
  FakeNvml nvml(system_with({full_device("Fake RTX 4090", 8, 9)}));
  const auto gpus = probe_gpus(with_fake_library());
  ASSERT_EQ(gpus.size(), 1u);
  GpuInfo expected;
  expected.name = "Fake RTX 4090";
  expected.pci_id = "0000:2b:00.0";
  expected.architecture = "Ada Lovelace";
  expected.compute_capability = "8.9";
  expected.driver_version = "551.86";
  expected.cuda_version = "12.4";
  expected.total_vram_bytes = 24 * 1024 * kMiB;
  // Telemetry starts with used and then free memory, the reverse of the fixture's order, so 4 GiB
  // comes before 20 GiB here.
  expected.telemetry = {4 * 1024 * kMiB, 20 * 1024 * kMiB, 37.0f, 45.0f, 1.5f, 210, 10501};
  EXPECT_EQ(gpus[0], expected);
  EXPECT_EQ(nvml.init_calls(), 1);
  EXPECT_EQ(nvml.shutdown_calls(), 1);
}

TEST(GpuProbeLibrary, SkipsOldOrUnreadableDevicesAndDefaultsFailedReadings) {
  NoGpuTools no_tools;
  auto no_handle = full_device("No handle", 8, 6);
  no_handle["handle"] = false;
  auto no_cc = full_device("No capability", 8, 6);
  // Without a capability the device cannot be compared with the minimum, so it is dropped, whereas
  // the readings erased from the next device only fall back to defaults.
  no_cc.erase("cc");
  auto partial = full_device("", 12, 0);
  partial.erase("name");
  partial.erase("pci");
  partial.erase("memory");
  partial.erase("temperature");
  partial.erase("powerMw");
  partial.erase("clockMemory");
  auto bad_name = full_device("", 7, 5);
  // The byte 0xFF never occurs in UTF-8. The name is replaced as a whole, and the device is still
  // listed.
  bad_name["nameBytes"] = {'G', 0xFF, 'X'};
  json fixture = {{"driverVersion", nullptr},
                  {"cudaDriverVersion", 11080},
                  {"devices",
                   {full_device("Kepler", 3, 5), full_device("Maxwell-era", 4, 9), no_handle, no_cc, partial,
                    bad_name, full_device("Volta", 7, 0)}}};
  FakeNvml nvml(fixture);
  const auto gpus = probe_gpus(with_fake_library());
  // Seven devices go in and three come out, in listing order. Capabilities 3.5 and 4.9 are too
  // old, and two devices lack a handle or a capability. That leaves the partial one, the one with
  // the bad name and Volta.
  ASSERT_EQ(gpus.size(), 3u);

  EXPECT_EQ(gpus[0].name, "Unknown GPU");
  EXPECT_EQ(gpus[0].pci_id, std::nullopt);
  EXPECT_EQ(gpus[0].compute_capability, "12.0");
  EXPECT_EQ(gpus[0].architecture, std::nullopt);
  EXPECT_EQ(gpus[0].driver_version, std::nullopt);
  EXPECT_EQ(gpus[0].cuda_version, "11.8");
  EXPECT_EQ(gpus[0].total_vram_bytes, 0u);
  // Only the erased readings become zero; utilisation 37 and the 210 MHz core clock were still
  // readable and must survive next to them.
  const GpuTelemetry defaulted{0, 0, 37.0f, 0.0f, 0.0f, 210, 0};
  EXPECT_EQ(gpus[0].telemetry, defaulted);

  EXPECT_EQ(gpus[1].name, "Unknown GPU");  // not UTF-8
  EXPECT_EQ(gpus[1].architecture, "Turing");
  EXPECT_EQ(gpus[2].architecture, "Volta");
  EXPECT_EQ(nvml.shutdown_calls(), 1);
}

TEST(GpuProbeLibrary, NoDevicesOrAFailedCountGiveAnEmptyListWithoutTheTool) {
  // However the list comes to be empty, an initialised library has the last word. The tool has a
  // card ready to report, so starting it by mistake would show up as a non-empty result.
  for (const json& fixture :
       {system_with(json::array()), json{{"count", 3}, {"devices", {full_device("A", 8, 6)}}},
        json{{"count", nullptr}, {"devices", {full_device("A", 8, 6)}}}}) {
    FakeNvidiaSmi smi("Other, 1, 1, 0, 0, 0, 0, 0, 0, 1.0, 8.6\n");
    FakeNvml nvml(fixture);
    EXPECT_TRUE(probe_gpus(with_fake_library()).empty()) << fixture;
    EXPECT_FALSE(smi.was_started()) << fixture;
    EXPECT_EQ(nvml.shutdown_calls(), 1) << fixture;
  }
}

TEST(GpuProbeFallback, UsesTheToolWhenTheLibraryIsMissingOrFailsToInitialise) {
  // The values follow the order of the query: name, total, free and used MiB, utilisation,
  // temperature, watts, core and memory clock, driver, capability.
  const std::string line = "Test Card, 24564, 23000, 1200, 3, 45, 30.5, 210, 10501, 551.86, 8.9\n";
  struct Case {
    const char* label;
    std::optional<json> fixture;  // nothing: no library at that path
  } cases[] = {{"missing library", std::nullopt}, {"init fails", json{{"init", 3}}}};
  for (const auto& c : cases) {
    FakeNvidiaSmi smi(line);
    // Stays empty in the missing-library case, where the path set below leads nowhere; only the
    // failing-init case creates the fake.
    std::optional<FakeNvml> nvml;
    GpuProbeOptions options;
    options.nvml_library = "/nonexistent/libnvidia-ml.so.1";
    if (c.fixture) {
      nvml.emplace(*c.fixture);
      options.nvml_library = FakeNvml::library();
    }
    const auto gpus = probe_gpus(options);
    ASSERT_EQ(gpus.size(), 1u) << c.label;
    EXPECT_EQ(gpus[0].name, "Test Card");
    EXPECT_EQ(gpus[0].total_vram_bytes, 24564 * kMiB);
    // The query asks for neither the PCI id nor the CUDA version, so a card found through the tool
    // has both absent.
    EXPECT_EQ(gpus[0].pci_id, std::nullopt);
    EXPECT_EQ(gpus[0].cuda_version, std::nullopt);
    // The exact arguments matter because the output has no header and its columns are read by
    // position. A change in the query's order needs the same change in the parser.
    EXPECT_EQ(smi.recorded_args(),
              (std::vector<std::string>{
                  "--query-gpu=name,memory.total,memory.free,memory.used,utilization.gpu,"
                  "temperature.gpu,power.draw,clocks.gr,clocks.mem,driver_version,compute_cap",
                  "--format=csv,noheader,nounits"}))
        << c.label;
    if (nvml) {
      EXPECT_EQ(nvml->shutdown_calls(), 0) << "a failed init is not shut down";
    }
  }
}

TEST(GpuProbeFallback, AFailingOrHungToolGivesAnEmptyList) {
  GpuProbeOptions options;
  options.nvml_library = "/nonexistent/libnvidia-ml.so.1";
  options.smi_time_limit = std::chrono::milliseconds(1000);
  const std::string line = "Test Card, 24564, 23000, 1200, 3, 45, 30.5, 210, 10501, 551.86, 8.9\n";
  {
    // The printed line is valid, so the empty result comes from the exit status alone.
    FakeNvidiaSmi smi(line, /*exit_status=*/1);
    EXPECT_TRUE(probe_gpus(options).empty());
    EXPECT_TRUE(smi.was_started());
  }
  {
    FakeNvidiaSmi smi(line, 0, /*hang=*/true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(probe_gpus(options).empty());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(smi.was_started());
    // The bound is far above the one-second limit set above, which leaves room for a slow machine.
    EXPECT_LT(waited, std::chrono::seconds(30)) << "the hung tool was not killed at its limit";
  }
}

TEST(GpuProbe, NeitherSourceGivesNoGpu) {
  NoGpuTools no_tools;
  GpuProbeOptions options;
  options.nvml_library = "/nonexistent/libnvidia-ml.so.1";
  EXPECT_TRUE(probe_gpus(options).empty());
}

// Known absent sources answer from memory: a probe then runs where waiting is not allowed.
TEST(GpuProbe, AnswersAtOnceOnlyOnceBothSourcesAreKnownAbsent) {
  NoGpuTools no_tools;
  GpuProbeOptions options;
  // This path is used by no other test here. Absence is remembered between calls within the
  // process, so a shared path could already be known and the first check below would fail.
  options.nvml_library = "/nonexistent/answers-at-once/libnvidia-ml.so.1";
  EXPECT_FALSE(gpu_probe_answers_at_once(options));  // never tried: the load may take its time
  EXPECT_TRUE(probe_gpus(options).empty());
  EXPECT_TRUE(gpu_probe_answers_at_once(options));
  {
    FakeNvidiaSmi smi("");  // a tool on a new PATH is looked for again
    EXPECT_FALSE(gpu_probe_answers_at_once(options));
  }
  GpuProbeOptions by_path = options;
  by_path.smi_program = "/nonexistent/nvidia-smi";  // a path is tried on every probe
  EXPECT_FALSE(gpu_probe_answers_at_once(by_path));
  GpuProbeOptions loading = options;
  loading.nvml_library = FakeNvml::library();
  EXPECT_FALSE(gpu_probe_answers_at_once(loading));
}

TEST(GpuProbe, LibraryComesFromTheEnvironmentWhenNotGiven) {
  NoGpuTools no_tools;
  FakeNvml nvml(system_with({full_device("From env", 8, 6)}));
  // The variable has to be set before the call, since probe_gpus gets no options and so no library
  // path.
  testing::ScopedEnv env("VARNO_NVML_LIBRARY", FakeNvml::library());
  const auto gpus = probe_gpus();
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].name, "From env");
}

TEST(GpuArchitecture, NamesByComputeCapability) {
  // The minor number counts too: 7.0 is Volta but 7.5 is Turing, and 8.6 is Ampere but 8.9 is Ada
  // Lovelace. Numbers without a known name, such as 4.0, 10.0 and 12.0, give nothing rather than a
  // guess.
  struct Case {
    int major, minor;
    std::optional<std::string> name;
  } cases[] = {{4, 0, std::nullopt}, {5, 2, "Maxwell"},     {6, 1, "Pascal"},     {7, 0, "Volta"},
               {7, 5, "Turing"},     {8, 0, "Ampere"},      {8, 6, "Ampere"},     {8, 9, "Ada Lovelace"},
               {9, 0, "Hopper"},     {10, 0, std::nullopt}, {12, 0, std::nullopt}};
  for (const auto& c : cases)
    EXPECT_EQ(gpu_architecture_name(c.major, c.minor), c.name) << c.major << "." << c.minor;
}

}  // namespace
}  // namespace varno
