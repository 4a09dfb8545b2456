// Test support: writes GGUF model files byte by byte - well-formed ones (every value type, nested arrays,
// tensor records, alignment padding and tensor data) and deliberately broken ones (wrong magic, counts
// that lie, lengths past the end, cut-off files). It depends on nothing but the standard library, so any
// test or benchmark can use it. Not thread-safe; one writer per test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varno::testing {

// GGUF value type codes, as written.
namespace gguf_type {
inline constexpr uint32_t kUint8 = 0, kInt8 = 1, kUint16 = 2, kInt16 = 3, kUint32 = 4, kInt32 = 5,
                          kFloat32 = 6, kBool = 7, kString = 8, kArray = 9, kUint64 = 10, kInt64 = 11,
                          kFloat64 = 12;
}  // namespace gguf_type

// One metadata value as written: its type code and the bytes that follow the code.
struct GgufWireValue {
  uint32_t type = 0;
  std::string bytes;
};

// Little-endian encodings.
std::string le16(uint16_t v);
std::string le32(uint32_t v);
std::string le64(uint64_t v);
// A string field: its 64-bit length, then its bytes (any bytes, UTF-8 or not).
std::string gguf_string_field(std::string_view s);

GgufWireValue gguf_u8(uint8_t v);
GgufWireValue gguf_i8(int8_t v);
GgufWireValue gguf_u16(uint16_t v);
GgufWireValue gguf_i16(int16_t v);
GgufWireValue gguf_u32(uint32_t v);
GgufWireValue gguf_i32(int32_t v);
GgufWireValue gguf_f32(float v);
GgufWireValue gguf_bool(bool v);
GgufWireValue gguf_string(std::string_view s);
GgufWireValue gguf_u64(uint64_t v);
GgufWireValue gguf_i64(int64_t v);
GgufWireValue gguf_f64(double v);
// An array: the element type, the count, then each element's bytes (their own type codes are not
// written, so elements of another type make a broken file on purpose).
GgufWireValue gguf_array(uint32_t element_type, const std::vector<GgufWireValue>& elements);
// An array whose declared count need not match the element bytes that follow it.
GgufWireValue gguf_array_header(uint32_t element_type, uint64_t count, std::string element_bytes = "");
// Any type code with any bytes after it (a BOOL byte of 2, a type code of 13, a string whose length lies).
GgufWireValue gguf_raw(uint32_t type, std::string bytes);

inline constexpr uint32_t kGgufMagic = 0x46554747;

class GgufWriter {
 public:
  GgufWriter& magic(uint32_t m);
  GgufWriter& version(uint32_t v);  // 3 unless set
  // Counts written in the header; by default the number of entries and tensors added.
  GgufWriter& declared_kv_count(uint64_t n);
  GgufWriter& declared_tensor_count(uint64_t n);

  // A metadata entry; the key may be any bytes.
  GgufWriter& kv(std::string_view key, GgufWireValue value);
  // A metadata entry or tensor record written exactly as given.
  GgufWriter& raw_kv(std::string bytes);
  GgufWriter& raw_tensor(std::string bytes);
  // A tensor record: name, n_dims (the size of `dims`), dims, ggml type, offset.
  GgufWriter& tensor(std::string_view name, const std::vector<uint64_t>& dims, uint32_t ggml_type,
                     uint64_t offset);
  // Tensor data after the records, which are padded with zeros to a multiple of `alignment` first (the
  // format's default is 32; a file that uses another declares "general.alignment" itself).
  GgufWriter& tensor_data(std::string bytes, uint32_t alignment = 32);

  // The whole file, and how many bytes of it are the header (everything before the padding).
  std::string bytes() const;
  size_t header_size() const;

  void write(const std::filesystem::path& path) const;
  // Writes only the first `n` bytes: a file cut off in the middle.
  void write_prefix(const std::filesystem::path& path, size_t n) const;

 private:
  uint32_t magic_ = kGgufMagic;
  uint32_t version_ = 3;
  bool kv_count_set_ = false, tensor_count_set_ = false;
  uint64_t kv_count_ = 0, tensor_count_ = 0;
  std::vector<std::string> kvs_;
  std::vector<std::string> tensors_;
  std::string data_;
  uint32_t alignment_ = 32;
};

// A header shaped like a real model's: llama architecture numbers, a chat template, a vocabulary of
// `vocab_size` tokens (strings, FLOAT32 scores and INT32 token types) and `tensor_count` tensor records.
GgufWriter gguf_model_writer(size_t vocab_size, size_t tensor_count);

// A small model file of `arch` with two blocks and their geometry; `huge` makes its weights larger than
// any machine (for fit refusals).
void write_small_model(const std::filesystem::path& path, const std::string& arch, bool huge = false);

// A model header that offers tools (llama architecture, a chat template that walks the request's tools),
// for the stand-in inference server to load: written as `dir`/tools.gguf, whose path it returns.
std::filesystem::path write_tools_model(const std::filesystem::path& dir);

// A tiny llama-architecture model with random F32 weights that the real inference server loads and runs
// in milliseconds: embedding 64, 2 blocks, 4 heads (2 for keys and values), feed-forward 128, context
// 512, about 0.4 MB. Its vocabulary is the "llama" tokenizer's control tokens, the ASCII byte tokens
// (0x00-0x7F only, so whatever it generates is valid UTF-8) and the printable ASCII characters. Its chat
// template ("tokenizer.chat_template") renders system, user and assistant messages; with `tools` it also
// lists the request's tools, so the program starts the server with tool support. The same seed gives the
// same weights.
std::string tiny_llama_model_bytes(bool tools, uint64_t seed = 1);

// The same kind of model in another shape; the tiny model is the default one. With `q8_0` every matrix
// is quantised to Q8_0 (the embedding and feed-forward widths a multiple of 32), as real models ship.
// `extra_tokens` adds that many ordinary tokens of three or more lower-case letters to the vocabulary
// (which widens the embedding and the output layer).
struct RandomLlamaShape {
  uint64_t embedding = 64, blocks = 2, heads = 4, kv_heads = 2, feed_forward = 128, context = 512;
  bool q8_0 = false;
  uint64_t extra_tokens = 0;
};
std::string random_llama_model_bytes(const RandomLlamaShape& shape, bool tools, uint64_t seed = 1);
void write_tiny_llama_model(const std::filesystem::path& path, bool tools, uint64_t seed = 1);

}  // namespace varno::testing
