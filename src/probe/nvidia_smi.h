// The `nvidia-smi` fallback of the GPU probe: its fixed command line, a run with a time limit, and the
// reading of its CSV answer. Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "probe/gpu_info.h"

namespace varno {

// The two arguments the tool is started with: the query of eleven fields and the CSV format.
std::vector<std::string> nvidia_smi_arguments();

// Runs `program` with those arguments and reads its answer. A tool that cannot start, exits non-zero
// or runs past `limit` (then it is killed) gives an empty list.
std::vector<GpuInfo> run_nvidia_smi(const std::string& program, std::chrono::milliseconds limit);

// Whether `program` is a bare name already found on no folder of the current PATH, so that
// `run_nvidia_smi` gives an empty list at once without looking or starting anything.
bool nvidia_smi_known_missing(const std::string& program);

// The GPUs of the tool's CSV answer, in line order. Lines with fewer than eleven columns, or whose
// compute capability's major part is not an integer of at least 5, are skipped.
std::vector<GpuInfo> parse_nvidia_smi_csv(std::string_view output);

// Column `index` as MiB (optional "+", then digits) in bytes; 0 when missing, malformed or too large.
uint64_t parse_mib_column(const std::vector<std::string>& columns, size_t index);
// Column `index` as an unsigned 32-bit number, same rules; 0 on any failure.
uint32_t parse_u32_column(const std::vector<std::string>& columns, size_t index);

}  // namespace varno
