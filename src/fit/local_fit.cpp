/*
 * Derives the numbers a fit estimate needs from a GGUF file's header and passes them to
 * estimate_fit. The metadata gives the model's geometry, while sizes are computed from each
 * tensor's dimensions and type. One pass over the tensors sums the total, the share of the
 * repeated layers and that of the output layer. The measured layer size then replaces the even
 * split of the weights that the estimate would otherwise assume.
 */
#include "fit/local_fit.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/error.h"
#include "base/text.h"
#include "fit/machine_figures.h"
#include "fit/saturating.h"

namespace varno {

using fit_detail::sat_add;
using fit_detail::sat_mul;

namespace {

// ggml's block layouts by type number, 0 (F32) to 30 (BF16). Types 4 and 5 were retired and count one
// element in 4 bytes, like F32 and every number past the table.
constexpr std::array<GgmlBlockLayout, 31> kLayouts = {{
    {1, 4},      // 0 F32
    {1, 2},      // 1 F16
    {32, 18},    // 2 Q4_0
    {32, 20},    // 3 Q4_1
    {1, 4},      // 4 retired
    {1, 4},      // 5 retired
    {32, 22},    // 6 Q5_0
    {32, 24},    // 7 Q5_1
    {32, 34},    // 8 Q8_0
    {32, 36},    // 9 Q8_1
    {256, 84},   // 10 Q2_K
    {256, 110},  // 11 Q3_K
    {256, 144},  // 12 Q4_K
    {256, 176},  // 13 Q5_K
    {256, 210},  // 14 Q6_K
    {256, 292},  // 15 Q8_K
    {256, 66},   // 16 IQ2_XXS
    {256, 74},   // 17 IQ2_XS
    {256, 98},   // 18 IQ3_XXS
    {256, 50},   // 19 IQ1_S
    {32, 18},    // 20 IQ4_NL
    {256, 110},  // 21 IQ3_S
    {256, 82},   // 22 IQ2_S
    {256, 136},  // 23 IQ4_XS
    {1, 1},      // 24 I8
    {1, 2},      // 25 I16
    {1, 4},      // 26 I32
    {1, 8},      // 27 I64
    {1, 8},      // 28 F64
    {256, 56},   // 29 IQ1_M
    {1, 2},      // 30 BF16
}};

// Kept in lower case, because is_layer_tensor lowers a name before it looks for these parts.
constexpr std::array<std::string_view, 7> kLayerNameParts = {"attn_q",   "attn_k", "attn_v",  "attn_output",
                                                             "ffn_gate", "ffn_up", "ffn_down"};

}  // namespace

GgmlBlockLayout ggml_block_layout(std::uint32_t ggml_type) {
  if (ggml_type < kLayouts.size()) return kLayouts[ggml_type];
  return {};
}

// Blocks are counted over the product of all dimensions, not row by row. A 4096 x 4096 tensor of
// type 2 has 16,777,216 elements, hence 524,288 blocks of 18 bytes, or 9,437,184 bytes. A tensor
// without dimensions counts as one element; a zero dimension gives 0 bytes.
std::uint64_t tensor_bytes(const GgufTensorInfo& tensor) {
  std::uint64_t elements = 1;
  for (const auto d : tensor.dims) elements = sat_mul(elements, d);
  const auto layout = ggml_block_layout(tensor.ggml_type);
  // Whole blocks, rounded up without overflowing at the top of the range.
  const std::uint64_t blocks = elements / layout.elements + (elements % layout.elements != 0 ? 1 : 0);
  return sat_mul(blocks, layout.bytes);
}

// Matches anywhere in the name. "blk." is compared as written, the other parts without regard to
// ASCII case.
bool is_layer_tensor(std::string_view name) {
  if (name.find("blk.") != std::string_view::npos) return true;
  const std::string lower = ascii_lower(name);
  return std::any_of(kLayerNameParts.begin(), kLayerNameParts.end(),
                     [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

// Throws when the file names no architecture, since the other geometry keys are looked up under
// that name. Missing numbers get defaults instead.
LocalModel local_model_of(const GgufFile& file) {
  auto arch = gguf_architecture(file);
  if (!arch) throw Error(std::string(kNoGgufArchitecture));
  LocalModel m;
  ArchBlock& g = m.geometry;
  g.architecture = std::move(*arch);
  g.attention_type = gguf_attention_info(file);
  // Refers to the stored name, as `arch` has been moved from by now.
  const auto& a = g.architecture;
  g.block_count = read_arch_u32(file, a, "block_count").value_or(0);
  const auto heads = read_arch_u32(file, a, "attention.head_count");
  g.head_count = heads.value_or(1);
  // Without its own count, the KV heads equal the attention heads, or 1 when both are absent.
  g.head_count_kv = read_arch_u32(file, a, "attention.head_count_kv").value_or(heads.value_or(1));
  g.embedding_length = read_arch_u32(file, a, "embedding_length").value_or(0);
  g.key_length = read_arch_u32(file, a, "attention.key_length");
  g.value_length = read_arch_u32(file, a, "attention.value_length");

  std::uint64_t layer_bytes = 0;
  std::uint64_t embedding_bytes = 0;
  bool has_output_matrix = false;
  for (const auto& t : file.tensors) {
    const auto bytes = tensor_bytes(t);
    m.weights_bytes = sat_add(m.weights_bytes, bytes);
    if (is_layer_tensor(t.name)) layer_bytes = sat_add(layer_bytes, bytes);
    const std::string_view name = t.name;
    if (name.starts_with("output.") || name.starts_with("output_norm.")) {
      m.output_layer_bytes = sat_add(m.output_layer_bytes, bytes);
      has_output_matrix |= name == "output.weight";
    } else if (name == "token_embd.weight") {
      // Only remembered here: tensors may come in any order, so whether an output matrix exists is
      // known after the loop.
      embedding_bytes = bytes;
    }
  }
  // A model without "output.weight" reuses its token embedding as the output matrix, so that size
  // is charged to the output layer. The weights total already holds it once and stays as it is.
  if (!has_output_matrix) m.output_layer_bytes = sat_add(m.output_layer_bytes, embedding_bytes);
  // Layer tensors only, so embedding and output sizes do not inflate the average; a block count of
  // 0 would divide by zero.
  if (g.block_count != 0) m.per_block_bytes = layer_bytes / g.block_count;
  return m;
}

LocalModel read_local_model(const std::filesystem::path& path) {
  return local_model_of(read_gguf_header(path));
}

FitVerdict estimate_local_fit(std::string_view model_id, std::string_view quant_label,
                              const std::filesystem::path& path, std::uint32_t context_length,
                              std::uint8_t kv_type_bytes, const MachineFigures& machine) {
  const auto m = read_local_model(path);
  return estimate_fit(model_id, quant_label, m.weights_bytes, m.per_block_bytes, m.geometry, context_length,
                      kv_type_bytes, machine);
}

FitVerdict estimate_local_fit(std::string_view model_id, std::string_view quant_label,
                              const std::filesystem::path& path, std::uint32_t context_length,
                              std::uint8_t kv_type_bytes) {
  // The file is read before the machine's figures are gathered, so an unreadable file throws first
  // and the figures are taken just before the estimate.
  const auto m = read_local_model(path);
  return estimate_fit(model_id, quant_label, m.weights_bytes, m.per_block_bytes, m.geometry, context_length,
                      kv_type_bytes, gather_machine_figures());
}

}  // namespace varno
