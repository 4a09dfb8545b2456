// Local model files: tensor sizes by ggml type, which tensors belong to a block, the geometry read from
// the metadata with its defaults, and the verdict of a whole file.
#include "fit/local_fit.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/error.h"
#include "support/gguf_writer.h"
#include "support/temp_home.h"

namespace varno {
namespace {

using namespace varno::testing;

// The largest 64-bit count. It serves both as an input dimension and as the expected result when a
// byte size does not fit into 64 bits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t G = 1'073'741'824;

// Builds the description of one tensor without a file. n_dims is taken from dims before dims is
// moved away; after the move the size could no longer be relied on.
GgufTensorInfo tensor(std::vector<std::uint64_t> dims, std::uint32_t type, std::string name = "t") {
  GgufTensorInfo t;
  t.name = std::move(name);
  t.n_dims = static_cast<std::uint32_t>(dims.size());
  t.dims = std::move(dims);
  t.ggml_type = type;
  return t;
}

// Expected sizes are the element count divided by the block's elements, rounded up, times the
// block's bytes. For Q4_K at 4096 x 4096 that is 16,777,216 / 256 = 65,536 blocks of 144 bytes, or
// 9,437,184. Type numbers that are retired or past the table count 4 bytes per element. The kMax
// dimension at type 2 gives 2^59 blocks of 18 bytes, which still fits; adding 31 before dividing
// by 32 would have wrapped. Where the product itself does not fit, the result stays at kMax.
TEST(TensorBytes, ByType) {
  struct {
    const char* name;
    std::vector<std::uint64_t> dims;
    std::uint32_t type;
    std::uint64_t bytes;
  } cases[] = {
      {"Q4_K 4096 x 4096", {4096, 4096}, 12, 9'437'184},
      {"Q6_K", {256, 2}, 14, 420},
      {"Q8_0", {64}, 8, 68},
      {"Q4_0, part block rounded up", {33}, 2, 36},
      {"Q4_K, part block rounded up", {257}, 12, 288},
      {"IQ4_XS", {512}, 23, 272},
      {"IQ1_M", {256}, 29, 56},
      {"F32", {10, 3}, 0, 120},
      {"F16", {10}, 1, 20},
      {"BF16", {10}, 30, 20},
      {"I64", {3}, 27, 24},
      {"retired type 4", {10}, 4, 40},
      {"retired type 5", {10}, 5, 40},
      {"type past the table", {10}, 34, 40},
      {"no dimensions: one element", {}, 8, 34},
      {"a zero dimension", {4096, 0}, 0, 0},
      {"element product beyond 64 bits", {1ull << 40, 1ull << 40}, 0, kMax},
      {"largest element count, rounded up without wrapping", {kMax}, 2, (kMax / 32 + 1) * 18},
      {"largest element count of 8-byte elements", {kMax}, 28, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(tensor_bytes(tensor(c.dims, c.type)), c.bytes) << c.name;
}

// The range runs past the known types, so the layout used for unknown numbers is held to the same
// rule. A power of two has a single bit set, so masking it with itself less one leaves zero, as in
// 256 & 255.
TEST(TensorBytes, EveryBlockSizeIsAPowerOfTwo) {
  for (std::uint32_t type = 0; type < 40; ++type) {
    const auto layout = ggml_block_layout(type);
    EXPECT_EQ(layout.elements & (layout.elements - 1), 0u) << type;
    EXPECT_GT(layout.bytes, 0u) << type;
  }
}

// The rows pin down how names match. "blk." counts anywhere in the name but only in lower case and
// with its dot, so "xblk.y" matches while "BLK.0.X" and "blk0" do not. The attn and ffn names
// match in either case and need no block prefix.
TEST(LayerTensors, ByName) {
  struct {
    const char* name;
    bool layer;
  } cases[] = {
      {"blk.0.attn_q.weight", true},
      {"blk.31.ffn_norm.weight", true},
      {"BLK.0.X", false},
      {"model.layers.0.ATTN_Q", true},
      {"mm.ffn_down.weight", true},
      {"Attn_Output", true},
      {"token_embd.weight", false},
      {"output_norm.weight", false},
      {"output.weight", false},
      {"xblk.y", true},
      {"blk0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_layer_tensor(c.name), c.layer) << c.name;
}

// A small llama file: two blocks of Q4_K tensors and the embedding and head outside them.
GgufWriter llama_file() {
  // The integer keys deliberately differ in width and sign (u32, u16, i32), so a reader that took
  // only one kind would lose some of the geometry. Several tests below rely on these exact shapes
  // and types; a change here changes their expected byte counts.
  GgufWriter w;
  w.kv("general.architecture", gguf_string("llama"))
      .kv("llama.block_count", gguf_u32(2))
      .kv("llama.context_length", gguf_u32(8192))
      .kv("llama.embedding_length", gguf_u32(4096))
      .kv("llama.attention.head_count", gguf_u32(32))
      .kv("llama.attention.head_count_kv", gguf_u16(8))
      .kv("llama.attention.key_length", gguf_i32(128))
      .kv("llama.attention.value_length", gguf_string("128"))  // not a number: absent
      .tensor("token_embd.weight", {4096, 1000}, 12, 0)
      .tensor("blk.0.attn_q.weight", {4096, 4096}, 12, 0)
      .tensor("blk.0.ffn_up.weight", {4096, 256}, 14, 0)
      .tensor("blk.1.attn_q.weight", {4096, 4096}, 12, 0)
      .tensor("blk.1.ffn_up.weight", {4096, 256}, 14, 0)
      .tensor("output.weight", {4096, 1000}, 14, 0);
  return w;
}

// Checks both what is read and what stays empty. The value length is present as text and must come
// back as nullopt, just like the keys that the file does not have at all.
TEST(LocalModel, GeometryAndWeightsFromTheFile) {
  TempDir dir;
  llama_file().write(dir.path() / "m.gguf");
  const auto m = read_local_model(dir.path() / "m.gguf");
  EXPECT_EQ(m.geometry.architecture, "llama");
  EXPECT_EQ(m.geometry.block_count, 2u);
  EXPECT_EQ(m.geometry.head_count, 32u);
  EXPECT_EQ(m.geometry.head_count_kv, 8u);
  EXPECT_EQ(m.geometry.embedding_length, 4096u);
  EXPECT_EQ(m.geometry.key_length, 128u);
  EXPECT_EQ(m.geometry.value_length, std::nullopt);
  EXPECT_EQ(m.geometry.attention_type, std::nullopt);
  EXPECT_EQ(m.geometry.runtime_min_version, std::nullopt);
  // Q4_K 4096x1000: 16,000 blocks of 144; Q6_K 4096x256: 4,096 blocks of 210.
  const std::uint64_t embd = 2'304'000, attn = 9'437'184, ffn = 860'160, head = 3'360'000;
  // Every tensor counts towards the weights, inside a block or not: 2,304,000 + 2 x 10,297,344 +
  // 3,360,000 = 26,258,688 bytes.
  EXPECT_EQ(m.weights_bytes, embd + 2 * (attn + ffn) + head);
  // The bytes of the block tensors are shared out over the declared block count, so the embedding
  // and the head must not show up here.
  EXPECT_EQ(m.per_block_bytes, attn + ffn);
}

// The output layer as the server places it: the head and its norm, or the embedding where the file
// has no head (the server copies it there); block tensors named like the head never count.
TEST(LocalModel, OutputLayerBytes) {
  // Each call returns a fresh writer, so the tensors one case adds do not leak into the next. The
  // block tensor blk.0.attn_output.weight has "output" in its name; if it were taken for the head,
  // its 9,437,184 bytes would spoil every expected sum.
  const auto base = [] {
    GgufWriter w;
    w.kv("general.architecture", gguf_string("llama"))
        .kv("llama.block_count", gguf_u32(1))
        .tensor("token_embd.weight", {4096, 1000}, 12, 0)  // 2,304,000 bytes
        .tensor("blk.0.attn_output.weight", {4096, 4096}, 12, 0);
    return w;
  };
  struct Case {
    const char* what;
    GgufWriter file;
    std::uint64_t bytes;
  } cases[] = {
      {"head and norm",
       base().tensor("output_norm.weight", {4096}, 0, 0).tensor("output.weight", {4096, 1000}, 14, 0),
       16'384 + 3'360'000},
      {"no head: the embedding stands in", base().tensor("output_norm.weight", {4096}, 0, 0),
       16'384 + 2'304'000},
      {"nothing of the output layer: the embedding alone", base(), 2'304'000},
  };
  TempDir dir;
  for (auto& c : cases) {
    c.file.write(dir.path() / "m.gguf");
    EXPECT_EQ(read_local_model(dir.path() / "m.gguf").output_layer_bytes, c.bytes) << c.what;
  }
}

// Covers the fallbacks one by one. A missing kv head count takes the head count, a missing head
// count becomes 1, and a missing block count reads as 0. With 0 blocks there is nothing to divide
// by, so the block size is nullopt; with 3 blocks and no tensors it is a real 0. In the first case
// 64 elements of Q8_0 are 68 bytes, divided by the declared 4 blocks to give 17, although only one
// block has a tensor.
TEST(LocalModel, MissingKeysTakeTheirDefaults) {
  struct {
    const char* name;
    GgufWriter file;
    std::uint32_t blocks, heads, kv_heads;
    std::optional<std::uint64_t> per_block;
  } cases[] = {
      {"no kv head count: the head count",
       GgufWriter()
           .kv("general.architecture", gguf_string("qwen2"))
           .kv("qwen2.block_count", gguf_u32(4))
           .kv("qwen2.attention.head_count", gguf_u32(28))
           .tensor("blk.0.attn_k.weight", {64}, 8, 0),
       4, 28, 28, 68 / 4},
      {"no head counts: 1 and 1",
       GgufWriter().kv("general.architecture", gguf_string("qwen2")).kv("qwen2.block_count", gguf_u8(3)), 3,
       1, 1, 0},
      {"no block count: no block size",
       GgufWriter()
           .kv("general.architecture", gguf_string("llama"))
           .kv("llama.attention.head_count", gguf_u32(8))
           .tensor("blk.0.attn_q.weight", {32}, 8, 0),
       0, 8, 8, std::nullopt},
      {"keys of another architecture do not count",
       GgufWriter()
           .kv("general.architecture", gguf_string("gemma2"))
           .kv("llama.block_count", gguf_u32(32))
           .kv("gemma2.attention.head_count", gguf_u64(8)),  // a 64-bit number is not read
       0, 1, 1, std::nullopt},
  };
  TempDir dir;
  for (auto& c : cases) {
    // Names the case in every failure below, since the file path is the same for all of them and
    // is overwritten on each pass.
    SCOPED_TRACE(c.name);
    c.file.write(dir.path() / "m.gguf");
    const auto m = read_local_model(dir.path() / "m.gguf");
    EXPECT_EQ(m.geometry.block_count, c.blocks);
    EXPECT_EQ(m.geometry.head_count, c.heads);
    EXPECT_EQ(m.geometry.head_count_kv, c.kv_heads);
    EXPECT_EQ(m.per_block_bytes, c.per_block);
  }
}

// The type is passed on as the file's own text, under the key of the architecture.
TEST(LocalModel, AttentionTypeFromTheFile) {
  TempDir dir;
  GgufWriter()
      .kv("general.architecture", gguf_string("llama"))
      .kv("llama.attention.type", gguf_string("recurrent"))
      .write(dir.path() / "m.gguf");
  EXPECT_EQ(read_local_model(dir.path() / "m.gguf").geometry.attention_type, "recurrent");
}

TEST(LocalModel, Errors) {
  TempDir dir;
  GgufWriter().kv("general.name", gguf_string("x")).write(dir.path() / "noarch.gguf");
  GgufWriter().kv("general.architecture", gguf_u32(1)).write(dir.path() / "numarch.gguf");
  GgufWriter().magic(0x04034B50).write(dir.path() / "zip.gguf");
  // 40 bytes hold the 24-byte header, the 8-byte length of the first key and 8 of its 20
  // characters, so the read stops in the middle of a key.
  llama_file().write_prefix(dir.path() / "cut.gguf", 40);
  struct {
    const char* file;
    const char* error;
  } cases[] = {
      {"noarch.gguf", "no general.architecture in GGUF"},
      {"numarch.gguf", "no general.architecture in GGUF"},
      {"zip.gguf", "not a GGUF file (magic: 0x04034B50)"},
      {"cut.gguf", "failed to fill whole buffer"},
      {"missing.gguf", "No such file or directory"},
  };
  // Each case has to fail on its file, so these figures only complete the call.
  const MachineFigures machine{0, 0, 16 * G, 32 * G};
  for (const auto& c : cases) {
    // The failure is recorded inside the try because a call that returns normally is the mistake
    // here. Only Error is caught; an exception of another type leaves the loop, and the cases
    // after it do not run.
    try {
      estimate_local_fit("m", "q", dir.path() / c.file, 4096, 2, machine);
      ADD_FAILURE() << c.file << " did not fail";
    } catch (const Error& e) {
      // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
      EXPECT_STREQ(e.what(), c.error) << c.file;
    }
  }
}

// Follows one file through to the verdict: the labels and the context come from the caller, the
// sizes and the geometry from the file.
TEST(EstimateLocalFit, UsesTheFileAndTheCallersContext) {
  TempDir dir;
  llama_file().write(dir.path() / "m.gguf");
  // The model's weights come to about 26 MB, far below each of these figures, so the verdict does
  // not hang on small changes in how overhead is counted.
  const MachineFigures machine{20 * G, 24 * G, 16 * G, 32 * G};
  const auto v = estimate_local_fit("model-a", "Q4_K_M", dir.path() / "m.gguf", 1000, 1, machine);
  EXPECT_EQ(v.model_id, "model-a");
  EXPECT_EQ(v.quant_label, "Q4_K_M");
  EXPECT_EQ(v.context_length, 1000u);  // not the file's 8192
  EXPECT_EQ(v.kv_type_bytes, 1);
  EXPECT_EQ(v.verdict, FitVerdictKind::fits_fully);
  // Both blocks of the file, as the whole model fits.
  EXPECT_EQ(v.n_gpu_layers, 2);
  EXPECT_EQ(v.per_block_bytes, 9'437'184u + 860'160u);
  // Asserted, not merely expected: the lines below dereference the breakdown, which is undefined
  // for an empty optional.
  ASSERT_TRUE(v.breakdown.has_value());
  // 1 byte x 1000 tokens x 2 blocks x 8 kv heads x (key 128 + value 128, from the key length).
  EXPECT_EQ(v.breakdown->kv_bytes, 4'096'000u);
  EXPECT_EQ(v.breakdown->weights_bytes, 2'304'000u + 2 * (9'437'184u + 860'160u) + 3'360'000u);
}

// A file that names its architecture and nothing else is no error. The head counts fall back to 1,
// but the block count of 0 makes the kv size 0 whatever the context of 4096, and without tensors
// the weights are 0 too. With the first two machine figures at 0 the verdict is cpu_only.
TEST(EstimateLocalFit, FileWithoutBlocksStillGetsAVerdict) {
  TempDir dir;
  GgufWriter().kv("general.architecture", gguf_string("llama")).write(dir.path() / "m.gguf");
  const auto v =
      estimate_local_fit("m", "q", dir.path() / "m.gguf", 4096, 2, MachineFigures{0, 0, 16 * G, 32 * G});
  EXPECT_EQ(v.verdict, FitVerdictKind::cpu_only);
  ASSERT_TRUE(v.breakdown.has_value());
  EXPECT_EQ(v.breakdown->kv_bytes, 0u);
  EXPECT_EQ(v.breakdown->weights_bytes, 0u);
}

}  // namespace
}  // namespace varno
