// Stand-in for NVIDIA's management library: the same entry points, answering from a JSON fixture named by
// $VARNO_FAKE_NVML_FIXTURE, read at init. Each init and shutdown appends a line to $VARNO_FAKE_NVML_LOG.
//
// Fixture: {"init": 0, "count": 0, "driverVersion": "551.86", "cudaDriverVersion": 12040,
//           "devices": [{"name": "...", "nameBytes": [255], "handle": true, "pci": [domain, bus, device],
//                        "cc": [major, minor], "memory": [total, free, used], "utilization": 37,
//                        "temperature": 45, "powerMw": 1500, "clockGraphics": 210, "clockMemory": 10501}]}
// "init" and "count" are the status codes of those calls (default 0); a value that is absent or null
// makes its call fail. "count" defaults to success with the number of devices.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

#include "probe/nvml_api.h"

using varno::NvmlDevice;
using varno::NvmlMemory;
using varno::NvmlPciInfo;
using varno::NvmlReturn;
using varno::NvmlUtilization;

namespace {

constexpr NvmlReturn kFailed = 999;  // any status but success
// Returned by write_text when the caller's buffer cannot hold the text and its terminator.
constexpr NvmlReturn kInsufficientSize = 7;

// The state shared by all entry points: filled by a successful init, emptied by shutdown. Pointers
// from device_of and field point into it, so they must not be kept across either call.
std::optional<nlohmann::json> g_fixture;

// The stream is a temporary that closes at the end of the statement, so the line is in the file
// when the call returns and a test can count it while the library is still loaded.
void log_call(const char* what) {
  if (const char* path = std::getenv("VARNO_FAKE_NVML_LOG"); path != nullptr) {
    std::ofstream(path, std::ios::app) << what << "\n";
  }
}

// A handle is the device's index plus one, stored as a pointer value and never dereferenced, so a
// null handle cannot mean the first device. With two devices, handles 1 and 2 are valid, while 0
// and 3 give null. A fixture without "devices" gets a null entry here, whose size is 0, so every
// handle is refused.
const nlohmann::json* device_of(NvmlDevice device) {
  if (!g_fixture) return nullptr;
  const auto index = reinterpret_cast<uintptr_t>(device);
  const auto& devices = (*g_fixture)["devices"];
  if (index == 0 || index > devices.size()) return nullptr;
  return &devices[index - 1];
}

// The field `key` of device `device` when present and not null.
const nlohmann::json* field(NvmlDevice device, const char* key) {
  const auto* d = device_of(device);
  // The contains test must come first: the object is const, and looking up a missing key with []
  // on a const JSON object is undefined.
  if (d == nullptr || !d->contains(key) || (*d)[key].is_null()) return nullptr;
  return &(*d)[key];
}

NvmlReturn write_text(const std::string& text, char* out, unsigned int length) {
  // The terminator counts towards the length: "551.86" needs 7 bytes, so a length of 6 is refused
  // and the buffer stays untouched.
  if (text.size() + 1 > length) return kInsufficientSize;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return varno::kNvmlSuccess;
}

// Shared by the single-number queries. When the field is absent or null, *out keeps whatever the
// caller had in it.
template <typename T>
NvmlReturn read_uint(NvmlDevice device, const char* key, T* out) {
  const auto* v = field(device, key);
  if (v == nullptr) return kFailed;
  *out = v->get<T>();
  return varno::kNvmlSuccess;
}

}  // namespace

extern "C" {

NvmlReturn nvmlInit_v2() {
  // Logged before anything can fail, so init_calls counts failed attempts too.
  log_call("init");
  const char* path = std::getenv("VARNO_FAKE_NVML_FIXTURE");
  if (path == nullptr) return kFailed;
  std::ifstream in(path);
  if (!in) return kFailed;
  // With exceptions turned off, malformed JSON comes back as a discarded value, which becomes a
  // status code instead of an exception crossing the C interface.
  auto fixture = nlohmann::json::parse(in, nullptr, false);
  if (fixture.is_discarded()) return kFailed;
  const auto status = fixture.value("init", 0);
  // Kept only on success. After a first init that fails, the fixture stays empty and the other
  // queries fail as well; a failed init after a good one leaves the earlier fixture in place.
  if (status == varno::kNvmlSuccess) g_fixture = std::move(fixture);
  return status;
}

// Succeeds even without an earlier init, and the call is logged either way. Handles given out
// before are refused until another init succeeds.
NvmlReturn nvmlShutdown() {
  log_call("shutdown");
  g_fixture.reset();
  return varno::kNvmlSuccess;
}

NvmlReturn nvmlDeviceGetCount_v2(unsigned int* count) {
  if (!g_fixture) return kFailed;
  // An explicit null is caught before value(), which falls back to the default only for a missing
  // key and would throw on converting null to a number.
  if (g_fixture->contains("count") && (*g_fixture)["count"].is_null()) return kFailed;
  // "count" is a status, not a number of devices: {"count": 3} makes the call return 3 and leaves
  // *count unset.
  if (const auto status = g_fixture->value("count", 0); status != varno::kNvmlSuccess) return status;
  *count = static_cast<unsigned int>(g_fixture->value("devices", nlohmann::json::array()).size());
  return varno::kNvmlSuccess;
}

// Index 0 becomes handle 1, the form device_of expects, and device_of also does the range check. A
// device with "handle": false is still included in the count, so a test can have one card fail in
// the middle of an enumeration.
NvmlReturn nvmlDeviceGetHandleByIndex_v2(unsigned int index, NvmlDevice* device) {
  const auto candidate = reinterpret_cast<NvmlDevice>(static_cast<uintptr_t>(index) + 1);
  const auto* d = device_of(candidate);
  if (d == nullptr || !d->value("handle", true)) return kFailed;
  *device = candidate;
  return varno::kNvmlSuccess;
}

NvmlReturn nvmlDeviceGetName(NvmlDevice device, char* name, unsigned int length) {
  // "nameBytes" wins over "name" and is copied byte for byte. It allows names that are not valid
  // UTF-8, which a JSON string cannot carry: [255] yields the single byte 0xFF and a terminator.
  if (const auto* bytes = field(device, "nameBytes")) {
    std::string text;
    for (const auto& b : *bytes) text += static_cast<char>(b.get<int>());
    return write_text(text, name, length);
  }
  const auto* v = field(device, "name");
  return v == nullptr ? kFailed : write_text(v->get<std::string>(), name, length);
}

NvmlReturn nvmlDeviceGetPciInfo_v3(NvmlDevice device, NvmlPciInfo* pci) {
  const auto* v = field(device, "pci");
  if (v == nullptr) return kFailed;
  *pci = NvmlPciInfo{};
  // The order in the array is domain, bus, device. The struct was cleared just before, so its
  // remaining members are zero rather than left over from the caller.
  pci->domain = (*v)[0].get<unsigned int>();
  pci->bus = (*v)[1].get<unsigned int>();
  pci->device = (*v)[2].get<unsigned int>();
  return varno::kNvmlSuccess;
}

// The two numbers stay separate: [8, 9] gives major 8 and minor 9.
NvmlReturn nvmlDeviceGetCudaComputeCapability(NvmlDevice device, int* major, int* minor) {
  const auto* v = field(device, "cc");
  if (v == nullptr) return kFailed;
  *major = (*v)[0].get<int>();
  *minor = (*v)[1].get<int>();
  return varno::kNvmlSuccess;
}

NvmlReturn nvmlSystemGetDriverVersion(char* version, unsigned int length) {
  // Driver versions belong to the system, not to a device, so they sit at the top level of the
  // fixture and field() cannot fetch them. The same cases are checked here by hand: no fixture,
  // key absent, value null.
  if (!g_fixture || !g_fixture->contains("driverVersion") || (*g_fixture)["driverVersion"].is_null())
    return kFailed;
  return write_text((*g_fixture)["driverVersion"].get<std::string>(), version, length);
}

// The number is handed over as it stands in the fixture, 12040 for example; splitting it into a
// version is left to the caller.
NvmlReturn nvmlSystemGetCudaDriverVersion_v2(int* version) {
  if (!g_fixture || !g_fixture->contains("cudaDriverVersion") || (*g_fixture)["cudaDriverVersion"].is_null())
    return kFailed;
  *version = (*g_fixture)["cudaDriverVersion"].get<int>();
  return varno::kNvmlSuccess;
}

NvmlReturn nvmlDeviceGetMemoryInfo(NvmlDevice device, NvmlMemory* memory) {
  const auto* v = field(device, "memory");
  if (v == nullptr) return kFailed;
  // Free comes before used in the array. Swapping them would still compile and run, but would
  // report a nearly idle card as nearly full.
  memory->total = (*v)[0].get<unsigned long long>();
  memory->free = (*v)[1].get<unsigned long long>();
  memory->used = (*v)[2].get<unsigned long long>();
  return varno::kNvmlSuccess;
}

NvmlReturn nvmlDeviceGetUtilizationRates(NvmlDevice device, NvmlUtilization* utilization) {
  // The fixture has no figure for memory utilization, so it is reported as 0. This is written even
  // when the call then fails for lack of "utilization".
  utilization->memory = 0;
  return read_uint(device, "utilization", &utilization->gpu);
}

NvmlReturn nvmlDeviceGetTemperature(NvmlDevice device, int sensor, unsigned int* celsius) {
  // Another sensor is refused even when the fixture has a temperature.
  if (sensor != varno::kNvmlTemperatureGpu) return kFailed;
  return read_uint(device, "temperature", celsius);
}

// Milliwatts are passed on unconverted: 1500 stands for 1.5 W.
NvmlReturn nvmlDeviceGetPowerUsage(NvmlDevice device, unsigned int* milliwatts) {
  return read_uint(device, "powerMw", milliwatts);
}

// Each of the two known clock types reads its own key, so one can be missing while the other
// answers. Any other type fails.
NvmlReturn nvmlDeviceGetClockInfo(NvmlDevice device, int type, unsigned int* mhz) {
  if (type == varno::kNvmlClockGraphics) return read_uint(device, "clockGraphics", mhz);
  if (type == varno::kNvmlClockMemory) return read_uint(device, "clockMemory", mhz);
  return kFailed;
}

}  // extern "C"

// The stand-in must keep the exact signatures the probe looks up.
static_assert(std::is_same_v<decltype(&nvmlInit_v2), varno::NvmlInitFn>);
// A symbol looked up by name carries no type, so a differing parameter or return type would go
// unnoticed until the call misbehaved. Comparing the whole pointer types makes it a build error; a
// new entry point needs its own line here.
static_assert(std::is_same_v<decltype(&nvmlShutdown), varno::NvmlShutdownFn>);
static_assert(std::is_same_v<decltype(&nvmlDeviceGetCount_v2), varno::NvmlDeviceGetCountFn>);
static_assert(std::is_same_v<decltype(&nvmlDeviceGetHandleByIndex_v2), varno::NvmlDeviceGetHandleByIndexFn>);
static_assert(std::is_same_v<decltype(&nvmlDeviceGetName), varno::NvmlDeviceGetNameFn>);
static_assert(std::is_same_v<decltype(&nvmlDeviceGetPciInfo_v3), varno::NvmlDeviceGetPciInfoFn>);
static_assert(std::is_same_v<decltype(&nvmlDeviceGetCudaComputeCapability),
                             varno::NvmlDeviceGetCudaComputeCapabilityFn>);
static_assert(std::is_same_v<decltype(&nvmlSystemGetDriverVersion), varno::NvmlSystemGetDriverVersionFn>);
static_assert(
    std::is_same_v<decltype(&nvmlSystemGetCudaDriverVersion_v2), varno::NvmlSystemGetCudaDriverVersionFn>);
static_assert(std::is_same_v<decltype(&nvmlDeviceGetMemoryInfo), varno::NvmlDeviceGetMemoryInfoFn>);
static_assert(
    std::is_same_v<decltype(&nvmlDeviceGetUtilizationRates), varno::NvmlDeviceGetUtilizationRatesFn>);
static_assert(std::is_same_v<decltype(&nvmlDeviceGetTemperature), varno::NvmlDeviceGetTemperatureFn>);
static_assert(std::is_same_v<decltype(&nvmlDeviceGetPowerUsage), varno::NvmlDeviceGetPowerUsageFn>);
static_assert(std::is_same_v<decltype(&nvmlDeviceGetClockInfo), varno::NvmlDeviceGetClockInfoFn>);
