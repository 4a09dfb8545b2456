// The fit of a GGUF model file on disk: its geometry from the file's metadata, its weight bytes summed
// over its tensor table (ggml block sizes), and the bytes of one transformer block, measured. Nothing is
// cached: every call reads the file again. Safe to call from any thread; blocks on the file read and on
// the machine probe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "catalog/catalog.h"
#include "fit/fit_verdict.h"
#include "gguf/gguf.h"

namespace varno {

inline constexpr std::string_view kNoGgufArchitecture = "no general.architecture in GGUF";

// The numbers of one model file that the estimate needs.
struct LocalModel {
  ArchBlock geometry;                            // filled from "<arch>.*" keys; runtime_min_version absent
  std::uint64_t weights_bytes = 0;               // every tensor
  std::optional<std::uint64_t> per_block_bytes;  // layer tensors / block count; absent with 0 blocks
  // The output layer as the inference server places it: "output.*" and "output_norm.*", with
  // "token_embd.weight" in place of the output matrix when the file has none (the server then copies
  // the embedding to where the output layer runs). Counted in `weights_bytes` too.
  std::uint64_t output_layer_bytes = 0;
};

// Elements per block and bytes per block of a ggml type number; retired and unknown types count one
// element in 4 bytes.
struct GgmlBlockLayout {
  std::uint64_t elements = 1;
  std::uint64_t bytes = 4;
};
GgmlBlockLayout ggml_block_layout(std::uint32_t ggml_type);

// Bytes of one tensor: bytes per block times the whole blocks its elements fill. Saturates at the largest
// 64-bit value (a crafted element count never wraps into a small size).
std::uint64_t tensor_bytes(const GgufTensorInfo& tensor);

// Whether a tensor belongs to a transformer block: its name contains "blk.", or its lower-cased name
// contains one of the attention or feed-forward projection names.
bool is_layer_tensor(std::string_view name);

// The numbers of an already read file. Throws varno::Error kNoGgufArchitecture without an architecture.
LocalModel local_model_of(const GgufFile& file);

// Reads `path` (the GGUF reader's errors pass through unchanged) and gives its numbers.
LocalModel read_local_model(const std::filesystem::path& path);

// The verdict for the file at `path`, labelled with `model_id` and `quant_label`, at `context_length`
// tokens and `kv_type_bytes` per KV element, against `machine`.
FitVerdict estimate_local_fit(std::string_view model_id, std::string_view quant_label,
                              const std::filesystem::path& path, std::uint32_t context_length,
                              std::uint8_t kv_type_bytes, const MachineFigures& machine);

// The same against the machine as it is now (gather_machine_figures()).
FitVerdict estimate_local_fit(std::string_view model_id, std::string_view quant_label,
                              const std::filesystem::path& path, std::uint32_t context_length,
                              std::uint8_t kv_type_bytes);

}  // namespace varno
