// Our own declarations of the few NVIDIA management library entry points the probe calls, with the
// binary layout of their arguments. The library is loaded at run time, so nothing here links to it;
// the stand-in library of the tests defines these same functions.
#pragma once

#include <cstdint>

namespace varno {

// Every entry point returns a status; anything but success is a failed call.
using NvmlReturn = int;
inline constexpr NvmlReturn kNvmlSuccess = 0;

// An opaque device handle owned by the library.
using NvmlDevice = struct NvmlDeviceHandle*;

// PCI location of a device (the third version of the call).
struct NvmlPciInfo {
  char bus_id_legacy[16];
  unsigned int domain;
  unsigned int bus;
  unsigned int device;
  unsigned int pci_device_id;
  unsigned int pci_sub_system_id;
  char bus_id[32];
};

// Video memory in bytes (the first version of the call).
struct NvmlMemory {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};

// Utilisation in percent over the driver's last sample period.
struct NvmlUtilization {
  unsigned int gpu;
  unsigned int memory;
};

inline constexpr int kNvmlTemperatureGpu = 0;  // the GPU die sensor
inline constexpr int kNvmlClockGraphics = 0;
inline constexpr int kNvmlClockMemory = 2;

// Buffer sizes the probe passes for texts.
inline constexpr unsigned int kNvmlNameBufferSize = 96;
inline constexpr unsigned int kNvmlDriverVersionBufferSize = 80;

// The entry points, by the names the library exports.
using NvmlInitFn = NvmlReturn (*)();                               // nvmlInit_v2
using NvmlShutdownFn = NvmlReturn (*)();                           // nvmlShutdown
using NvmlDeviceGetCountFn = NvmlReturn (*)(unsigned int* count);  // nvmlDeviceGetCount_v2
using NvmlDeviceGetHandleByIndexFn = NvmlReturn (*)(unsigned int index, NvmlDevice* device);  // ..._v2
using NvmlDeviceGetNameFn = NvmlReturn (*)(NvmlDevice device, char* name, unsigned int length);
using NvmlDeviceGetPciInfoFn = NvmlReturn (*)(NvmlDevice device, NvmlPciInfo* pci);  // ..._v3
using NvmlDeviceGetCudaComputeCapabilityFn = NvmlReturn (*)(NvmlDevice device, int* major, int* minor);
using NvmlSystemGetDriverVersionFn = NvmlReturn (*)(char* version, unsigned int length);
using NvmlSystemGetCudaDriverVersionFn = NvmlReturn (*)(int* version);  // ..._v2
using NvmlDeviceGetMemoryInfoFn = NvmlReturn (*)(NvmlDevice device, NvmlMemory* memory);
using NvmlDeviceGetUtilizationRatesFn = NvmlReturn (*)(NvmlDevice device, NvmlUtilization* utilization);
using NvmlDeviceGetTemperatureFn = NvmlReturn (*)(NvmlDevice device, int sensor, unsigned int* celsius);
using NvmlDeviceGetPowerUsageFn = NvmlReturn (*)(NvmlDevice device, unsigned int* milliwatts);
using NvmlDeviceGetClockInfoFn = NvmlReturn (*)(NvmlDevice device, int type, unsigned int* mhz);

}  // namespace varno
