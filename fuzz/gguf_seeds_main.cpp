// Writes the seed folder of gguf_header_fuzz: a few small GGUF headers made by the tests' writer
// (tests/support/gguf_writer.h), the same bytes on every run. `gguf_seed_writer <folder>`; the files
// kept in fuzz/corpus/gguf_header/ are its output.
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/gguf_writer.h"

using namespace varno::testing;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder(argv[1]);
  std::vector<std::pair<std::string, GgufWriter>> seeds;

  // The architecture's numbers that the fit reads, and the attention facts.
  GgufWriter arch;
  arch.kv("general.architecture", gguf_string("llama"))
      .kv("llama.block_count", gguf_u32(2))
      .kv("llama.context_length", gguf_u32(512))
      .kv("llama.embedding_length", gguf_u32(64))
      .kv("llama.attention.head_count", gguf_u32(4))
      .kv("llama.attention.head_count_kv", gguf_i32(2))
      .kv("llama.attention.sliding_window", gguf_u32(128));
  seeds.emplace_back("arch", arch);

  // Every value type, nested arrays and a string array.
  GgufWriter values;
  values.kv("u8", gguf_u8(1))
      .kv("i8", gguf_i8(-1))
      .kv("u16", gguf_u16(2))
      .kv("i16", gguf_i16(-2))
      .kv("u32", gguf_u32(3))
      .kv("i32", gguf_i32(-3))
      .kv("f32", gguf_f32(0.5f))
      .kv("bool", gguf_bool(true))
      .kv("string", gguf_string("text \xE2\x96\x81"))
      .kv("u64", gguf_u64(4))
      .kv("i64", gguf_i64(-4))
      .kv("f64", gguf_f64(0.25))
      .kv("strings", gguf_array(gguf_type::kString, {gguf_string("a"), gguf_string("bc")}))
      .kv("nested", gguf_array(gguf_type::kArray, {gguf_array(gguf_type::kUint8, {gguf_u8(1), gguf_u8(2)})}));
  seeds.emplace_back("values", values);

  // A model's header: vocabulary arrays, a chat template and tensor records.
  seeds.emplace_back("model", gguf_model_writer(4, 3));

  // An older version with tensors of several shapes and no metadata.
  GgufWriter tensors;
  tensors.version(2)
      .tensor("token_embd.weight", {64, 16}, 0, 0)
      .tensor("blk.0.attn_q.weight", {64, 64}, 8, 4096)
      .tensor("output_norm.weight", {64}, 0, 8192);
  seeds.emplace_back("tensors", tensors);

  // Counts that promise more than the file holds.
  GgufWriter lying;
  lying.declared_kv_count(1000).declared_tensor_count(5).kv("general.architecture", gguf_string("qwen2"));
  seeds.emplace_back("lying_counts", lying);

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  for (const auto& [name, writer] : seeds) writer.write(folder / name);
  return 0;
}
