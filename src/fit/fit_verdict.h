// The fit estimate: for one model file at one context size, does it fit this machine and how many
// transformer layers should go to the GPU. `estimate_fit` is a pure function of the model's numbers, the
// request and the machine figures; it reads nothing else (the caller passes the time of the estimate).
// Every byte sum and product saturates at the largest 64-bit value instead of wrapping, so no input can
// turn into an optimistic verdict. Plain values and pure functions: safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "catalog/catalog.h"

namespace varno {

// Sent as its text ("FITS_FULLY" ...); the order is the declared one.
enum class FitVerdictKind : std::uint8_t {
  fits_fully = 0,       // fits in available VRAM with the comfort margin to spare
  fits_tight = 1,       // fits in available VRAM, but inside the comfort margin
  gpu_cpu_split = 2,    // some layers on the GPU, the rest of weights and KV cache in RAM
  cpu_only = 3,         // no layer on the GPU; weights and KV cache fit in RAM
  exceeds_machine = 4,  // none of the above
  unverified_arch = 5,  // the KV cache cannot be modelled; a weights-only layer count
};

// "FITS_FULLY", "FITS_TIGHT", "GPU_CPU_SPLIT", "CPU_ONLY", "EXCEEDS_MACHINE" or "UNVERIFIED_ARCH".
std::string_view fit_verdict_kind_text(FitVerdictKind kind);

inline constexpr std::uint64_t kComputeBufferBytes = 1'073'741'824;  // 1 GiB
inline constexpr std::uint64_t kCudaOverheadBytes = 524'288'000;     // 500 MiB
inline constexpr std::uint64_t kBufferBytes = kComputeBufferBytes + kCudaOverheadBytes;
inline constexpr std::uint64_t kMinDisplayHeadroomBytes = 1'073'741'824;  // VRAM kept for the desktop
inline constexpr std::uint64_t kMinOsHeadroomBytes = 2'147'483'648;       // RAM kept for the system

// The architectures whose KV cache the estimate models; names compare exactly (case-sensitive).
const std::vector<std::string_view>& supported_standard_architectures();

// The byte figures of a modelled verdict. JSON keys in field order.
struct FitBreakdown {
  std::uint64_t weights_bytes = 0;                           // "weightsBytes"
  std::uint64_t kv_bytes = 0;                                // "kvBytes"
  std::uint64_t compute_buffer_bytes = kComputeBufferBytes;  // "computeBufferBytes"
  std::uint64_t cuda_overhead_bytes = kCudaOverheadBytes;    // "cudaOverheadBytes"
  std::uint64_t vram_avail_bytes = 0;                        // "vramAvailBytes": free VRAM after the headroom
  std::uint64_t ram_avail_bytes = 0;         // "ramAvailBytes": available RAM after the headroom
  std::uint64_t headroom_display_bytes = 0;  // "headroomDisplayBytes"
  std::uint64_t headroom_os_bytes = 0;       // "headroomOsBytes"
  std::uint64_t comfort_margin_bytes = 0;    // "comfortMarginBytes"
  std::uint64_t total_need_bytes = 0;        // "totalNeedBytes": weights + KV + buffers

  bool operator==(const FitBreakdown&) const = default;
};

// One verdict. JSON keys in field order (fit/fit_json.h).
struct FitVerdict {
  std::string model_id;                                      // "modelId"
  std::string quant_label;                                   // "quantLabel"
  std::uint32_t context_length = 0;                          // "contextLength": as the caller passed it
  std::uint8_t kv_type_bytes = 2;                            // "kvTypeBytes": as the caller passed it
  FitVerdictKind verdict = FitVerdictKind::exceeds_machine;  // "verdict"
  std::int32_t n_gpu_layers = 0;                             // "nGpuLayers"
  std::optional<std::uint64_t> per_block_bytes;              // "perBlockBytes": bytes of one layer as used
  std::optional<FitBreakdown> breakdown;                     // "breakdown": absent only for unverified_arch
  std::string explainability;                                // "explainability": the English explanation
  Timestamp computed_at{};                                   // "computedAt"

  bool operator==(const FitVerdict&) const = default;
};

// The four machine figures one estimate reads; a request gathers them once (fit/machine_figures.h).
struct MachineFigures {
  std::uint64_t vram_free_bytes = 0;   // first GPU, 0 without a GPU
  std::uint64_t vram_total_bytes = 0;  // first GPU, 0 without a GPU
  std::uint64_t ram_available_bytes = 0;
  std::uint64_t ram_total_bytes = 0;

  bool operator==(const MachineFigures&) const = default;
};

// The verdict for `weights_bytes` of model weights with `geometry` at `context_length` tokens and
// `kv_type_bytes` per KV element (1 or 2). `per_block_bytes` is the measured size of one layer when the
// caller has it (a local file), nothing for catalog verdicts. Never fails. Reads only `geometry`'s
// architecture, attention type, block, head and embedding numbers and key/value lengths.
//
// `ram_need`, when given, tells how the verdict depends on the available RAM. It is set to the RAM (as
// the breakdown's ramAvailBytes) that the verdict's share for the processor needs when its kind depends
// on it: with at least that much the verdict is GPU_CPU_SPLIT or CPU_ONLY, with less EXCEEDS_MACHINE.
// Otherwise (it fits the GPU, or the architecture is not modelled) it is set to nothing. Beyond the
// kind, its layer count and explanation, only ramAvailBytes and the explanation's figure of it
// (format_gb) depend on the available RAM.
FitVerdict estimate_fit(std::string_view model_id, std::string_view quant_label, std::uint64_t weights_bytes,
                        std::optional<std::uint64_t> per_block_bytes, const ArchBlock& geometry,
                        std::uint32_t context_length, std::uint8_t kv_type_bytes,
                        const MachineFigures& machine, Timestamp computed_at = now_utc(),
                        std::optional<std::uint64_t>* ram_need = nullptr);

// The breakdown's available RAM ("ramAvailBytes"): the machine's available RAM after the system's
// headroom.
std::uint64_t ram_avail_bytes_of(const MachineFigures& machine);

// The bytes of the first GPU that the estimate lets layers take: free VRAM after the display headroom
// and the buffers (which stay on the GPU); 0 without a GPU.
std::uint64_t fit_gpu_budget(const MachineFigures& machine);

// A byte count as the explanations show it: GiB with one decimal, exact ties to the even digit
// (268,435,456 gives "0.2", 805,306,368 gives "0.8").
std::string format_gb(std::uint64_t bytes);

}  // namespace varno
