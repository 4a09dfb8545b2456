/*
 * Loads the NVIDIA management library at run time, looks up its functions by exported name and
 * wraps each in a query that returns an optional. `open` is the only way to a session: it loads,
 * initialises, fills the table of function pointers and passes both handle and table to the
 * private constructor, and the destructor undoes this in reverse. Each query tests its pointer,
 * calls it with a local out-variable and returns that variable only on success. The one state
 * shared between sessions is a process-wide, mutex-guarded set of names that failed to load.
 */
#include "probe/nvml_session.h"

#include <dlfcn.h>

#include <cstring>
#include <set>
#include <vector>

#include "base/mutex.h"
#include "base/utf8.h"

namespace varno {

// Pointers into the loaded library, usable only until `dlclose`. Any of them may be null when the
// library lacks that symbol, so each use tests its pointer first. The init function is absent
// because `open` calls it once and has no further need of it.
struct NvmlSession::EntryPoints {
  NvmlShutdownFn shutdown = nullptr;
  NvmlDeviceGetCountFn device_get_count = nullptr;
  NvmlDeviceGetHandleByIndexFn device_get_handle_by_index = nullptr;
  NvmlDeviceGetNameFn device_get_name = nullptr;
  NvmlDeviceGetPciInfoFn device_get_pci_info = nullptr;
  NvmlDeviceGetCudaComputeCapabilityFn device_get_cuda_compute_capability = nullptr;
  NvmlSystemGetDriverVersionFn system_get_driver_version = nullptr;
  NvmlSystemGetCudaDriverVersionFn system_get_cuda_driver_version = nullptr;
  NvmlDeviceGetMemoryInfoFn device_get_memory_info = nullptr;
  NvmlDeviceGetUtilizationRatesFn device_get_utilization_rates = nullptr;
  NvmlDeviceGetTemperatureFn device_get_temperature = nullptr;
  NvmlDeviceGetPowerUsageFn device_get_power_usage = nullptr;
  NvmlDeviceGetClockInfoFn device_get_clock_info = nullptr;
};

namespace {

// Gives null when the symbol is absent. The cast is unchecked: `Fn` must match the exported
// function's real signature, since neither the compiler nor the loader would notice a mismatch.
template <typename Fn>
Fn find_entry(void* handle, const char* name) {
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

// A text the library wrote into `buf`, cut at the first NUL (the buffer's end counts as one).
std::optional<std::string> library_text(const std::vector<char>& buf) {
  std::string text(buf.data(), strnlen(buf.data(), buf.size()));
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Library names the dynamic loader could not load. A machine without the library is the normal case, and
// the loader's search costs far more than the rest of a probe, so a failed load is tried once per process.
class FailedLoads {
 public:
  // Checking and adding lock separately, so two threads may both find a name absent and both try
  // to load it; the second insert then changes nothing.
  bool has(const std::string& library) {
    MutexLock lock(mu_);
    return names_.contains(library);
  }
  void add(const std::string& library) {
    MutexLock lock(mu_);
    names_.insert(library);
  }

 private:
  Mutex mu_;
  // State below is protected by `mu_`.
  std::set<std::string> names_ VARNO_GUARDED_BY(mu_);
};

// A function-local static is built on first use, and the language makes that first use safe when
// several threads arrive together.
FailedLoads& failed_loads() {
  static FailedLoads loads;
  return loads;
}

}  // namespace

// An empty name counts as unloadable too, so `open` never hands one to `dlopen`.
bool NvmlSession::known_unloadable(const std::string& library) {
  return library.empty() || failed_loads().has(library);
}

std::unique_ptr<NvmlSession> NvmlSession::open(const std::string& library) {
  if (known_unloadable(library)) return nullptr;
  // RTLD_NOW resolves the library's undefined symbols here, so an unmet dependency shows as a null
  // handle instead of ending the process at a later call. RTLD_LOCAL keeps its symbols out of the
  // lookup of other libraries; `dlsym` on the handle still finds them.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Only a failed load is remembered. A library that loads but fails to initialise is tried
    // again by the next `open`.
    failed_loads().add(library);
    return nullptr;
  }
  auto init = find_entry<NvmlInitFn>(handle, "nvmlInit_v2");
  // Without a successful init there is nothing to shut down, so this path only unloads. From here
  // on a session always stands for one successful init.
  if (init == nullptr || init() != kNvmlSuccess) {
    dlclose(handle);
    return nullptr;
  }
  // A missing symbol does not fail `open`: its pointer stays null and only the query that needs it
  // gives nothing.
  auto fns = std::make_unique<EntryPoints>();
  fns->shutdown = find_entry<NvmlShutdownFn>(handle, "nvmlShutdown");
  fns->device_get_count = find_entry<NvmlDeviceGetCountFn>(handle, "nvmlDeviceGetCount_v2");
  fns->device_get_handle_by_index =
      find_entry<NvmlDeviceGetHandleByIndexFn>(handle, "nvmlDeviceGetHandleByIndex_v2");
  fns->device_get_name = find_entry<NvmlDeviceGetNameFn>(handle, "nvmlDeviceGetName");
  fns->device_get_pci_info = find_entry<NvmlDeviceGetPciInfoFn>(handle, "nvmlDeviceGetPciInfo_v3");
  fns->device_get_cuda_compute_capability =
      find_entry<NvmlDeviceGetCudaComputeCapabilityFn>(handle, "nvmlDeviceGetCudaComputeCapability");
  fns->system_get_driver_version =
      find_entry<NvmlSystemGetDriverVersionFn>(handle, "nvmlSystemGetDriverVersion");
  fns->system_get_cuda_driver_version =
      find_entry<NvmlSystemGetCudaDriverVersionFn>(handle, "nvmlSystemGetCudaDriverVersion_v2");
  fns->device_get_memory_info = find_entry<NvmlDeviceGetMemoryInfoFn>(handle, "nvmlDeviceGetMemoryInfo");
  fns->device_get_utilization_rates =
      find_entry<NvmlDeviceGetUtilizationRatesFn>(handle, "nvmlDeviceGetUtilizationRates");
  fns->device_get_temperature = find_entry<NvmlDeviceGetTemperatureFn>(handle, "nvmlDeviceGetTemperature");
  fns->device_get_power_usage = find_entry<NvmlDeviceGetPowerUsageFn>(handle, "nvmlDeviceGetPowerUsage");
  fns->device_get_clock_info = find_entry<NvmlDeviceGetClockInfoFn>(handle, "nvmlDeviceGetClockInfo");
  return std::unique_ptr<NvmlSession>(new NvmlSession(handle, std::move(fns)));
}

// Takes over an initialised library and a non-null table; the destructor and the queries use both
// without testing them.
NvmlSession::NvmlSession(void* handle, std::unique_ptr<EntryPoints> fns)
    : handle_(handle), fns_(std::move(fns)) {}

NvmlSession::~NvmlSession() {
  // Shutdown must come before `dlclose`, because its code lives in the library being unloaded.
  // Device handles obtained from this session are of no use afterwards.
  if (fns_->shutdown != nullptr) fns_->shutdown();
  dlclose(handle_);
}

// A count of 0 is a successful answer and differs from nothing, which means the call could not be
// made or failed.
std::optional<unsigned int> NvmlSession::device_count() const {
  unsigned int count = 0;
  if (fns_->device_get_count == nullptr || fns_->device_get_count(&count) != kNvmlSuccess)
    return std::nullopt;
  return count;
}

std::optional<NvmlDevice> NvmlSession::device_by_index(unsigned int index) const {
  NvmlDevice device = nullptr;
  if (fns_->device_get_handle_by_index == nullptr ||
      fns_->device_get_handle_by_index(index, &device) != kNvmlSuccess)
    return std::nullopt;
  return device;
}

std::optional<std::string> NvmlSession::device_name(NvmlDevice device) const {
  // The length passed to the library equals the buffer's size, and the zero fill means that bytes
  // it leaves unwritten end the text.
  std::vector<char> buf(kNvmlNameBufferSize, '\0');
  if (fns_->device_get_name == nullptr ||
      fns_->device_get_name(device, buf.data(), kNvmlNameBufferSize) != kNvmlSuccess)
    return std::nullopt;
  return library_text(buf);
}

std::optional<NvmlSession::PciLocation> NvmlSession::pci_location(NvmlDevice device) const {
  NvmlPciInfo pci{};
  if (fns_->device_get_pci_info == nullptr || fns_->device_get_pci_info(device, &pci) != kNvmlSuccess)
    return std::nullopt;
  return PciLocation{pci.domain, pci.bus, pci.device};
}

std::optional<NvmlSession::ComputeCapability> NvmlSession::compute_capability(NvmlDevice device) const {
  ComputeCapability cc;
  if (fns_->device_get_cuda_compute_capability == nullptr ||
      fns_->device_get_cuda_compute_capability(device, &cc.major, &cc.minor) != kNvmlSuccess)
    return std::nullopt;
  return cc;
}

std::optional<std::string> NvmlSession::driver_version() const {
  std::vector<char> buf(kNvmlDriverVersionBufferSize, '\0');
  if (fns_->system_get_driver_version == nullptr ||
      fns_->system_get_driver_version(buf.data(), kNvmlDriverVersionBufferSize) != kNvmlSuccess)
    return std::nullopt;
  return library_text(buf);
}

// The number is passed on still encoded; splitting it into major and minor is left to the caller.
std::optional<int> NvmlSession::cuda_driver_version() const {
  int version = 0;
  if (fns_->system_get_cuda_driver_version == nullptr ||
      fns_->system_get_cuda_driver_version(&version) != kNvmlSuccess)
    return std::nullopt;
  return version;
}

std::optional<NvmlMemory> NvmlSession::memory_info(NvmlDevice device) const {
  NvmlMemory memory{};
  if (fns_->device_get_memory_info == nullptr ||
      fns_->device_get_memory_info(device, &memory) != kNvmlSuccess)
    return std::nullopt;
  return memory;
}

// The same call also reports memory utilisation, which is dropped here.
std::optional<unsigned int> NvmlSession::gpu_utilization_percent(NvmlDevice device) const {
  NvmlUtilization rates{};
  if (fns_->device_get_utilization_rates == nullptr ||
      fns_->device_get_utilization_rates(device, &rates) != kNvmlSuccess)
    return std::nullopt;
  return rates.gpu;
}

std::optional<unsigned int> NvmlSession::temperature_c(NvmlDevice device) const {
  unsigned int celsius = 0;
  if (fns_->device_get_temperature == nullptr ||
      fns_->device_get_temperature(device, kNvmlTemperatureGpu, &celsius) != kNvmlSuccess)
    return std::nullopt;
  return celsius;
}

std::optional<unsigned int> NvmlSession::power_usage_mw(NvmlDevice device) const {
  unsigned int milliwatts = 0;
  if (fns_->device_get_power_usage == nullptr ||
      fns_->device_get_power_usage(device, &milliwatts) != kNvmlSuccess)
    return std::nullopt;
  return milliwatts;
}

// `clock_type` goes to the library unchecked; the values used here are `kNvmlClockGraphics` and
// `kNvmlClockMemory`.
std::optional<unsigned int> NvmlSession::clock_mhz(NvmlDevice device, int clock_type) const {
  unsigned int mhz = 0;
  if (fns_->device_get_clock_info == nullptr ||
      fns_->device_get_clock_info(device, clock_type, &mhz) != kNvmlSuccess)
    return std::nullopt;
  return mhz;
}

// Makes five separate driver calls, so the figures are not from one instant, and a failed reading
// looks the same as a true 0. The video memory fields of `t` are left as they were.
void NvmlSession::read_live_figures(NvmlDevice device, GpuTelemetry& t) const {
  t.utilization_percent = static_cast<float>(gpu_utilization_percent(device).value_or(0));
  t.temperature_c = static_cast<float>(temperature_c(device).value_or(0));
  // The driver reports milliwatts: 125500 becomes 125.5 W. The conversion to float comes before
  // the division, which keeps the fraction.
  t.power_watts = static_cast<float>(power_usage_mw(device).value_or(0)) / 1000.0f;
  t.core_clock_mhz = clock_mhz(device, kNvmlClockGraphics).value_or(0);
  t.mem_clock_mhz = clock_mhz(device, kNvmlClockMemory).value_or(0);
}

}  // namespace varno
