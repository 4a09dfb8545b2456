// The file road: operating-system errors, headers larger than the read buffer, and files cut off at
// any point (as the discovery probe's saved prefixes are).
#include <gtest/gtest.h>

#include "base/error.h"
#include "gguf/gguf.h"
#include "gguf_test_util.h"
#include "support/gguf_writer.h"
#include "support/temp_home.h"

namespace varno {
namespace {

using namespace varno::testing;

std::string error_of(const std::filesystem::path& path) {
  try {
    read_gguf_header(path);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(GgufFileRead, ArchitectureOfAFileIsNoneOnAnyFailure) {
  TempDir dir;
  GgufWriter named;
  named.kv("general.architecture", gguf_string("qwen2"));
  named.write(dir.path() / "named.gguf");
  named.write_prefix(dir.path() / "cut.gguf", named.header_size() - 1);
  GgufWriter unnamed;
  unnamed.kv("general.name", gguf_string("x"));
  unnamed.write(dir.path() / "unnamed.gguf");
  write_file(dir.path() / "zip.gguf", "PK\x03\x04 not a model");

  EXPECT_EQ(gguf_read_architecture(dir.path() / "named.gguf"), "qwen2");
  for (const char* name : {"cut.gguf", "unnamed.gguf", "zip.gguf", "missing.gguf"})
    EXPECT_EQ(gguf_read_architecture(dir.path() / name), std::nullopt) << name;
  EXPECT_EQ(gguf_read_architecture(dir.path()), std::nullopt);
}

TEST(GgufFileRead, ReportsTheOperatingSystemsText) {
  TempDir dir;
  EXPECT_EQ(error_of(dir.path() / "missing.gguf"), "No such file or directory");
  EXPECT_EQ(error_of(dir.path()), "Is a directory");
}

// A model-sized header (several buffers long) with a string larger than the buffer and tensor data behind.
GgufWriter big_model() {
  GgufWriter w = gguf_model_writer(150000, 300);
  w.kv("tokenizer.huggingface.json", gguf_string(std::string(kGgufReadBufferBytes + 12345, 'j')));
  w.kv("last", gguf_u32(77));
  w.tensor_data(std::string(3 << 20, '\x55'));
  return w;
}

TEST(GgufFileRead, ReadsHeadersLargerThanTheBuffer) {
  GgufWriter w = big_model();
  ASSERT_GT(w.header_size(), 3 * kGgufReadBufferBytes);
  GgufFile f = read_via_file(w);  // also equal to the read from memory
  EXPECT_EQ(gguf_architecture(f), "llama");
  EXPECT_EQ(read_arch_u32(f, "llama", "block_count"), 32u);
  const GgufArray& tokens = *f.metadata.at("tokenizer.ggml.tokens").as_array();
  EXPECT_EQ(tokens.size(), 150000u);
  EXPECT_EQ(f.metadata.at("tokenizer.ggml.scores").as_array()->numbers<float>().size(), 150000u);
  EXPECT_EQ(f.metadata.at("tokenizer.ggml.token_type").as_array()->numbers<int32_t>()[0], 3);
  EXPECT_EQ(f.metadata.at("tokenizer.huggingface.json").as_string()->size(), kGgufReadBufferBytes + 12345);
  EXPECT_EQ(f.metadata.at("last"), GgufValue(uint32_t{77}));
  ASSERT_EQ(f.tensors.size(), 300u);
  EXPECT_EQ(f.tensors[299].name, "blk.33.attn_k.weight");
}

TEST(GgufFileRead, FileCutAnywhereInTheHeaderFailsAsCutOff) {
  GgufWriter w = big_model();
  const size_t header = w.header_size();
  TempDir dir;
  auto path = dir.path() / "prefix.gguf";
  const size_t buf = kGgufReadBufferBytes;
  for (size_t cut : {size_t{24}, size_t{100}, buf - 1, buf, buf + 1, 2 * buf + 7, header / 2, header - 1}) {
    SCOPED_TRACE(cut);
    w.write_prefix(path, cut);
    EXPECT_EQ(error_of(path), "failed to fill whole buffer");
  }
  // The header alone is enough: padding and tensor data are never read.
  w.write_prefix(path, header);
  EXPECT_EQ(error_of(path), "");
}

}  // namespace
}  // namespace varno
