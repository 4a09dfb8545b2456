/*
 * Builds GGUF model files in memory as little-endian byte strings and writes them to disk. The
 * value helpers pair a type code with its bytes, the writer keeps finished entries and tensor
 * records in the order they were added, and bytes() joins header, entries, records, padding and
 * data. Since the counts are settled only there, they may be declared before or after the entries.
 * Ready-made models are built on top: header-only ones, whose tensor records have no data behind
 * them, and a llama model with random weights, which records each tensor's offset while its data
 * grows.
 */
#include "support/gguf_writer.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace varno::testing {
namespace {

// Copies the bits of any value of up to 8 bytes into an integer and takes them out lowest byte
// first, so floats and signed numbers go the same way as unsigned ones: le16(0x1234) gives the
// bytes 34 12. The copy relies on a little-endian host, where it lands in the low bytes of `bits`.
template <typename T>
std::string le(T v) {
  std::string out(sizeof v, '\0');
  uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof v);
  for (size_t i = 0; i < sizeof v; ++i) out[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  return out;
}

// The IEEE half-precision bits of a normal, positive value well inside the half range.
uint16_t f16_bits(float v) {
  const uint32_t f = std::bit_cast<uint32_t>(v);
  // The exponent moves from a bias of 127 to one of 15, and the mantissa keeps its top 10 of 23
  // bits, cut off rather than rounded. 1.0f has the exponent field 127, which becomes 15, so the
  // result is 0x3C00. Zero does not fit this scheme; callers write it as 0 themselves.
  const int32_t exponent = static_cast<int32_t>((f >> 23) & 0xFF) - 127 + 15;
  return static_cast<uint16_t>((exponent << 10) | ((f >> 13) & 0x3FF));
}

// Replaces a file already at `path`. A bare file name has no parent folder to create.
void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

std::string le16(uint16_t v) {
  return le(v);
}
std::string le32(uint32_t v) {
  return le(v);
}
std::string le64(uint64_t v) {
  return le(v);
}
std::string gguf_string_field(std::string_view s) {
  return le64(s.size()) + std::string(s);
}

GgufWireValue gguf_u8(uint8_t v) {
  return {gguf_type::kUint8, le(v)};
}
GgufWireValue gguf_i8(int8_t v) {
  return {gguf_type::kInt8, le(v)};
}
GgufWireValue gguf_u16(uint16_t v) {
  return {gguf_type::kUint16, le(v)};
}
GgufWireValue gguf_i16(int16_t v) {
  return {gguf_type::kInt16, le(v)};
}
GgufWireValue gguf_u32(uint32_t v) {
  return {gguf_type::kUint32, le(v)};
}
GgufWireValue gguf_i32(int32_t v) {
  return {gguf_type::kInt32, le(v)};
}
GgufWireValue gguf_f32(float v) {
  return {gguf_type::kFloat32, le(v)};
}
GgufWireValue gguf_bool(bool v) {
  return {gguf_type::kBool, std::string(1, v ? '\1' : '\0')};
}
GgufWireValue gguf_string(std::string_view s) {
  return {gguf_type::kString, gguf_string_field(s)};
}
GgufWireValue gguf_u64(uint64_t v) {
  return {gguf_type::kUint64, le(v)};
}
GgufWireValue gguf_i64(int64_t v) {
  return {gguf_type::kInt64, le(v)};
}
GgufWireValue gguf_f64(double v) {
  return {gguf_type::kFloat64, le(v)};
}

GgufWireValue gguf_array(uint32_t element_type, const std::vector<GgufWireValue>& elements) {
  std::string bytes;
  for (const auto& e : elements) bytes += e.bytes;
  // Each element contributes only its bytes. An element that is itself an array already starts
  // with its own element type and count there, so nesting needs no special case.
  return gguf_array_header(element_type, elements.size(), std::move(bytes));
}

GgufWireValue gguf_array_header(uint32_t element_type, uint64_t count, std::string element_bytes) {
  // Twelve bytes come before the elements: 4 for the element type and 8 for the count. An array of
  // one UINT8 is therefore 13 bytes long.
  return {gguf_type::kArray, le32(element_type) + le64(count) + element_bytes};
}

GgufWireValue gguf_raw(uint32_t type, std::string bytes) {
  return {type, std::move(bytes)};
}

GgufWriter& GgufWriter::magic(uint32_t m) {
  magic_ = m;
  return *this;
}

GgufWriter& GgufWriter::version(uint32_t v) {
  version_ = v;
  return *this;
}

GgufWriter& GgufWriter::declared_kv_count(uint64_t n) {
  // The flag is kept apart from the number so that a declared count of 0 is written as such and
  // not taken for "not set".
  kv_count_set_ = true;
  kv_count_ = n;
  return *this;
}

GgufWriter& GgufWriter::declared_tensor_count(uint64_t n) {
  tensor_count_set_ = true;
  tensor_count_ = n;
  return *this;
}

GgufWriter& GgufWriter::kv(std::string_view key, GgufWireValue value) {
  // The key carries its length and the value its type code: key "a" with a UINT8 value takes 8 + 1
  // + 4 + 1 = 14 bytes.
  return raw_kv(gguf_string_field(key) + le32(value.type) + value.bytes);
}

GgufWriter& GgufWriter::raw_kv(std::string bytes) {
  kvs_.push_back(std::move(bytes));
  return *this;
}

GgufWriter& GgufWriter::raw_tensor(std::string bytes) {
  tensors_.push_back(std::move(bytes));
  return *this;
}

GgufWriter& GgufWriter::tensor(std::string_view name, const std::vector<uint64_t>& dims, uint32_t ggml_type,
                               uint64_t offset) {
  std::string rec = gguf_string_field(name) + le32(static_cast<uint32_t>(dims.size()));
  for (uint64_t d : dims) rec += le64(d);
  rec += le32(ggml_type) + le64(offset);
  return raw_tensor(std::move(rec));
}

GgufWriter& GgufWriter::tensor_data(std::string bytes, uint32_t alignment) {
  data_ = std::move(bytes);
  // bytes() takes a remainder by the alignment, so 0 would divide by zero; 1 means no padding.
  alignment_ = alignment == 0 ? 1 : alignment;
  return *this;
}

size_t GgufWriter::header_size() const {
  // Magic, version, tensor count and entry count, 24 bytes in all. This sum must stay in step with
  // what bytes() writes before the padding.
  size_t n = 4 + 4 + 8 + 8;
  for (const auto& kv : kvs_) n += kv.size();
  for (const auto& t : tensors_) n += t.size();
  return n;
}

std::string GgufWriter::bytes() const {
  std::string out = le32(magic_) + le32(version_);
  // The tensor count goes before the entry count, although the entries themselves go before the
  // tensor records.
  out += le64(tensor_count_set_ ? tensor_count_ : tensors_.size());
  out += le64(kv_count_set_ ? kv_count_ : kvs_.size());
  for (const auto& kv : kvs_) out += kv;
  for (const auto& t : tensors_) out += t;
  if (!data_.empty()) {
    // A header of 100 bytes with alignment 32 gets 32 - 4 = 28 zeros. The outer remainder turns a
    // full 32 into 0 when the size already fits. Without data nothing is padded and the file ends
    // with its last record.
    out.append((alignment_ - out.size() % alignment_) % alignment_, '\0');
    out += data_;
  }
  return out;
}

void GgufWriter::write(const std::filesystem::path& path) const {
  write_bytes(path, bytes());
}

void GgufWriter::write_prefix(const std::filesystem::path& path, size_t n) const {
  std::string all = bytes();
  // `all` must outlive the view taken of it. An `n` beyond the end writes the whole file.
  write_bytes(path, std::string_view(all).substr(0, n));
}

// Hands back the writer rather than bytes, so the caller can still add entries, declare false
// counts or cut the file short. It attaches no tensor data.
GgufWriter gguf_model_writer(size_t vocab_size, size_t tensor_count) {
  GgufWriter w;
  w.kv("general.architecture", gguf_string("llama"))
      .kv("general.name", gguf_string("Bench Model 7B"))
      .kv("general.file_type", gguf_u32(15))
      .kv("llama.block_count", gguf_u32(32))
      .kv("llama.context_length", gguf_u32(8192))
      .kv("llama.embedding_length", gguf_u32(4096))
      .kv("llama.feed_forward_length", gguf_u32(14336))
      .kv("llama.attention.head_count", gguf_u32(32))
      .kv("llama.attention.head_count_kv", gguf_u32(8))
      .kv("llama.rope.freq_base", gguf_f32(500000.0f))
      .kv("llama.attention.layer_norm_rms_epsilon", gguf_f32(1e-5f))
      .kv("tokenizer.ggml.model", gguf_string("gpt2"));

  // Token texts of 1 to 12 letters, some starting with the word-start mark U+2581 as real vocabularies do.
  std::vector<GgufWireValue> tokens, scores, types;
  tokens.reserve(vocab_size);
  scores.reserve(vocab_size);
  types.reserve(vocab_size);
  // A fixed start makes the vocabulary the same on each run. It must not be 0, because the
  // xorshift steps below would then give 0 for ever.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (size_t i = 0; i < vocab_size; ++i) {
    std::string tok = (next() % 3 == 0) ? "\xE2\x96\x81" : "";
    size_t len = 1 + next() % 12;
    for (size_t k = 0; k < len; ++k) tok += static_cast<char>('a' + next() % 26);
    tokens.push_back(gguf_string(tok));
    scores.push_back(gguf_f32(-static_cast<float>(i)));
    // Tokens 0 to 2 are marked as control tokens (3) and the rest as normal ones (1), which covers
    // the bos and eos ids 1 and 2 declared below.
    types.push_back(gguf_i32(i < 3 ? 3 : 1));
  }
  w.kv("tokenizer.ggml.tokens", gguf_array(gguf_type::kString, tokens))
      .kv("tokenizer.ggml.scores", gguf_array(gguf_type::kFloat32, scores))
      .kv("tokenizer.ggml.token_type", gguf_array(gguf_type::kInt32, types))
      .kv("tokenizer.ggml.bos_token_id", gguf_u32(1))
      .kv("tokenizer.ggml.eos_token_id", gguf_u32(2))
      .kv("tokenizer.chat_template",
          gguf_string(std::string(4000, ' ') +
                      "{% for message in messages %}{{ message['content'] }}{% endfor %}"));

  static const char* const kLayerTensors[] = {"attn_norm", "attn_q",   "attn_k", "attn_v",  "attn_output",
                                              "ffn_norm",  "ffn_gate", "ffn_up", "ffn_down"};
  uint64_t offset = 0;
  for (size_t i = 0; i < tensor_count; ++i) {
    // Nine tensors make a block: tensor 20 is in block 20 / 9 = 2 with name 20 % 9 = 2, so
    // "blk.2.attn_k.weight". A count that is no multiple of 9 leaves the last block incomplete.
    std::string name = "blk." + std::to_string(i / 9) + "." + kLayerTensors[i % 9] + ".weight";
    w.tensor(name, {4096, 4096}, 12, offset);
    // 4096 * 4096 values at 9/16 of a byte each. It is a multiple of 32, so each offset stays
    // aligned.
    offset += 9437184;
  }
  return w;
}

std::filesystem::path write_tools_model(const std::filesystem::path& dir) {
  const auto model = dir / "tools.gguf";
  GgufWriter()
      .kv("general.architecture", gguf_string("llama"))
      .kv("tokenizer.chat_template", gguf_string("{% for t in tools %}{% endfor %}"))
      .write(model);
  return model;
}

void write_small_model(const std::filesystem::path& path, const std::string& arch, bool huge) {
  // A huge matrix claims 4096 * 2^40 = 2^52 values, but only in its record; no data is written, so
  // the file itself stays small.
  const std::uint64_t rows = huge ? (1ull << 40) : 4096;
  GgufWriter()
      .kv("general.architecture", gguf_string(arch))
      .kv(arch + ".block_count", gguf_u32(2))
      .kv(arch + ".embedding_length", gguf_u32(4096))
      .kv(arch + ".attention.head_count", gguf_u32(32))
      .kv(arch + ".attention.head_count_kv", gguf_u32(8))
      .tensor("token_embd.weight", {4096, 1000}, 12, 0)
      .tensor("blk.0.attn_q.weight", {4096, rows}, 12, 0)
      .tensor("blk.1.attn_q.weight", {4096, rows}, 12, 0)
      .write(path);
}

// The vocabulary is built first because its size is a dimension of the embedding and output
// matrices. All weights come from one generator in the order of the tensor calls, so adding,
// moving or resizing a tensor changes the weights drawn after it, even for the same seed.
// `shape.heads` must not be 0, since it is a divisor.
std::string random_llama_model_bytes(const RandomLlamaShape& shape, bool tools, uint64_t seed) {
  static constexpr const char* kToolsPreamble =
      "{% if tools %}<|im_start|>system\nTools: {{ tools | tojson }}<|im_end|>\n{% endif %}";
  static constexpr const char* kChatTemplate =
      "{% for message in messages %}<|im_start|>{{ message['role'] }}\n"
      "{% if message['content'] is string %}{{ message['content'] }}{% endif %}<|im_end|>\n{% endfor %}"
      "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";
  const uint64_t kEmbd = shape.embedding, kBlocks = shape.blocks, kHeads = shape.heads,
                 kKvHeads = shape.kv_heads, kFf = shape.feed_forward, kContext = shape.context;
  // The width of one head times the number of key/value heads: 64 / 4 * 2 = 32 for the default
  // shape.
  const uint64_t kKvDim = kEmbd / kHeads * kKvHeads;
  // The quantised blocks are cut every 32 values from the start of a matrix, so with any other
  // width a block would straddle two rows.
  if (shape.q8_0 && (kEmbd % 32 != 0 || kFf % 32 != 0)) {
    throw std::invalid_argument("Q8_0 rows need a multiple of 32 values");
  }

  // Vocabulary: <unk>, <s>, </s>, the 128 ASCII byte tokens, then the printable characters (a space as
  // the word-start mark U+2581, as the tokenizer writes it).
  std::vector<GgufWireValue> tokens, scores, types;
  // Keeps the three lists in step: a token's id is its index in each of them.
  auto add = [&](std::string text, float score, int32_t type) {
    tokens.push_back(gguf_string(text));
    scores.push_back(gguf_f32(score));
    types.push_back(gguf_i32(type));
  };
  add("<unk>", 0.0f, 2);  // unknown
  add("<s>", 0.0f, 3);    // control
  add("</s>", 0.0f, 3);
  for (int b = 0; b < 0x80; ++b) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    add(name, 0.0f, 6);  // byte
  }
  for (char c = ' '; c <= '~'; ++c) {
    add(c == ' ' ? std::string("\xE2\x96\x81") : std::string(1, c), -1.0f, 1);  // normal
  }
  for (uint64_t i = 0; i < shape.extra_tokens; ++i) {
    std::string text;  // "aaa", "aab", ...: distinct, ASCII, and never a single character of the above
    // Writes `i` in base 26, lowest digit first and each next one put in front, filled up with "a"
    // to three letters: 27 gives "abb" and 17576 gives "baaa".
    for (uint64_t n = i, len = 0; len < 3 || n != 0; ++len, n /= 26) text.insert(0, 1, char('a' + n % 26));
    add(text, -2.0f, 1);
  }
  // 3 + 128 + 95 = 226 for the default shape. No token may be added after this, or the matrices
  // would no longer match the vocabulary.
  const uint64_t vocab = tokens.size();
  constexpr uint64_t kFirstPrintable = 3 + 0x80;

  // The added constant keeps seed 0 from starting the generator at 0, a state it could never
  // leave.
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
  auto uniform = [&](float scale) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The top 24 bits, which a float holds exactly, are mapped to the range from -scale up to but
    // not including scale; 2^23 gives 0.
    return (static_cast<float>(state >> 40) / static_cast<float>(1ull << 24) * 2.0f - 1.0f) * scale;
  };

  GgufWriter w;
  w.kv("general.architecture", gguf_string("llama"))
      .kv("general.name", gguf_string("Tiny Random Llama"))
      .kv("general.file_type", gguf_u32(shape.q8_0 ? 7 : 0))
      .kv("llama.context_length", gguf_u32(kContext))
      .kv("llama.embedding_length", gguf_u32(kEmbd))
      .kv("llama.block_count", gguf_u32(kBlocks))
      .kv("llama.feed_forward_length", gguf_u32(kFf))
      .kv("llama.attention.head_count", gguf_u32(kHeads))
      .kv("llama.attention.head_count_kv", gguf_u32(kKvHeads))
      .kv("llama.attention.layer_norm_rms_epsilon", gguf_f32(1e-5f))
      .kv("llama.rope.freq_base", gguf_f32(10000.0f))
      .kv("tokenizer.ggml.model", gguf_string("llama"))
      .kv("tokenizer.ggml.tokens", gguf_array(gguf_type::kString, tokens))
      .kv("tokenizer.ggml.scores", gguf_array(gguf_type::kFloat32, scores))
      .kv("tokenizer.ggml.token_type", gguf_array(gguf_type::kInt32, types))
      .kv("tokenizer.ggml.unknown_token_id", gguf_u32(0))
      .kv("tokenizer.ggml.bos_token_id", gguf_u32(1))
      .kv("tokenizer.ggml.eos_token_id", gguf_u32(2))
      .kv("tokenizer.chat_template", gguf_string(std::string(tools ? kToolsPreamble : "") + kChatTemplate));

  // F32 tensors (ggml type 0), or for the matrices Q8_0 (type 8: blocks of 32 values, an F16 scale and
  // 32 signed bytes), each at a 32-byte aligned offset of the data section. Norm weights are 1. The rows
  // of the output matrix for the control and byte tokens are 0, so that the random text is printable
  // characters that seldom end at once (the byte tokens still spell what the text needs).
  std::string data;
  auto tensor = [&](const std::string& name, std::vector<uint64_t> dims, float scale, bool ones = false) {
    // The padding must come before the record, which takes data.size() as the tensor's offset.
    // Offsets count from the start of the data section, which tensor_data() aligns to 32 as well.
    data.append((32 - data.size() % 32) % 32, '\0');
    const bool quantised = shape.q8_0 && dims.size() == 2;
    w.tensor(name, dims, quantised ? 8 : 0, data.size());
    uint64_t count = 1;
    for (auto d : dims) count *= d;
    for (uint64_t i = 0; i < count; ++i) {
      // dims[0] is the row length, so this quotient is the row and thereby the token id. With a
      // width of 64, value 8383 is still in row 130 and is zeroed, while 8384 starts row 131, the
      // first printable character.
      const bool zero = name == "output.weight" && i / dims[0] < kFirstPrintable;
      if (!quantised) {
        // A zeroed value still draws its random number, so zeroing does not shift the weights that
        // follow.
        const float v = ones ? 1.0f : uniform(scale);
        data += le32(std::bit_cast<uint32_t>(zero ? 0.0f : v));
        continue;
      }
      // One scale goes before each 32 values, so a row of 64 takes 2 * 34 = 68 bytes. Dividing by
      // 127 lets the signed bytes cover about -scale to scale. In a zeroed row the scale alone is
      // 0, which makes the random bytes after it count as 0.
      if (i % 32 == 0) data += le16(zero ? 0 : f16_bits(scale / 127.0f));
      data += static_cast<char>(static_cast<int8_t>(uniform(127.0f)));
    }
  };
  tensor("token_embd.weight", {kEmbd, vocab}, 1.0f);
  tensor("output_norm.weight", {kEmbd}, 0, true);
  tensor("output.weight", {kEmbd, vocab}, 0.5f);
  // About 1/sqrt of each matrix's input width (1/8 and 1/11 for the tiny model).
  const float in_scale = 1.0f / std::round(std::sqrt(static_cast<float>(kEmbd)));
  const float down_scale = 1.0f / std::round(std::sqrt(static_cast<float>(kFf)));
  for (uint64_t b = 0; b < kBlocks; ++b) {
    const std::string p = "blk." + std::to_string(b) + ".";
    tensor(p + "attn_norm.weight", {kEmbd}, 0, true);
    tensor(p + "attn_q.weight", {kEmbd, kEmbd}, in_scale);
    tensor(p + "attn_k.weight", {kEmbd, kKvDim}, in_scale);
    tensor(p + "attn_v.weight", {kEmbd, kKvDim}, in_scale);
    tensor(p + "attn_output.weight", {kEmbd, kEmbd}, in_scale);
    tensor(p + "ffn_norm.weight", {kEmbd}, 0, true);
    tensor(p + "ffn_gate.weight", {kEmbd, kFf}, in_scale);
    tensor(p + "ffn_up.weight", {kEmbd, kFf}, in_scale);
    tensor(p + "ffn_down.weight", {kFf, kEmbd}, down_scale);
  }
  w.tensor_data(std::move(data));
  return w.bytes();
}

std::string tiny_llama_model_bytes(bool tools, uint64_t seed) {
  return random_llama_model_bytes(RandomLlamaShape{}, tools, seed);
}

void write_tiny_llama_model(const std::filesystem::path& path, bool tools, uint64_t seed) {
  write_bytes(path, tiny_llama_model_bytes(tools, seed));
}

}  // namespace varno::testing
