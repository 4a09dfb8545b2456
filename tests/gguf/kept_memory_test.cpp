// The reader's kept memory: a block given back serves a later block of about its size, and a second read
// of a model's header writes into the memory the first one let go.
#include "gguf/kept_memory.h"

#include <gtest/gtest.h>

#include <chrono>

#include "gguf/gguf.h"
#include "support/eventually.h"
#include "support/gguf_writer.h"
#include "support/temp_home.h"

namespace varno {
namespace {

using namespace gguf_detail;

TEST(GgufKeptMemory, AGivenBackBlockServesTheNextOfAboutItsSize) {
  void* a = take_memory(300'000);
  const std::size_t before = kept_memory_bytes();
  give_back_memory(a, 300'000);
  EXPECT_GE(kept_memory_bytes(), before + 300'000);
  void* small = take_memory(100'000);  // less than half: a block of its own
  EXPECT_NE(small, a);
  void* b = take_memory(290'000);
  EXPECT_EQ(b, a);
  give_back_memory(b, 290'000);
  give_back_memory(small, 100'000);

  // Beyond the limit nothing is kept; below the least size blocks come from the C++ allocator.
  void* huge = take_memory(kKeptMaxBytes + 1);
  const std::size_t kept = kept_memory_bytes();
  give_back_memory(huge, kKeptMaxBytes + 1);
  EXPECT_EQ(kept_memory_bytes(), kept);
  give_back_memory(take_memory(kKeptMinBytes - 1), kKeptMinBytes - 1);
  EXPECT_EQ(kept_memory_bytes(), kept);
}

TEST(GgufKeptMemory, TheOldestGoesBeyondTheLimitAndEveryBlockGoesOnceDue) {
  // Three blocks of 15 MiB are more than the limit: the first given back is let go.
  constexpr std::size_t kBlock = std::size_t{15} << 20;
  void* blocks[3];
  for (void*& b : blocks) b = take_memory(kBlock);
  for (void* b : blocks) give_back_memory(b, kBlock);
  EXPECT_LE(kept_memory_bytes(), kKeptMaxBytes);
  void* again = take_memory(kBlock);
  EXPECT_TRUE(again == blocks[1] || again == blocks[2]);
  give_back_memory(again, kBlock);
  EXPECT_GE(kept_memory_bytes(), 2 * kBlock);

  testing::eventually([] { return kept_memory_bytes() == 0; }, kKeptFor + std::chrono::seconds(5),
                      std::chrono::milliseconds(50));
  EXPECT_EQ(kept_memory_bytes(), 0u);
}

TEST(GgufKeptMemory, ASecondReadReusesTheFirstReadsMemory) {
  testing::GgufWriter w = testing::gguf_model_writer(50000, 10);
  testing::TempDir dir;
  const auto path = dir.path() / "model.gguf";
  w.write(path);
  const auto tokens = [](const GgufFile& f) { return f.metadata.at("tokenizer.ggml.tokens").as_array(); };
  const char* first_bytes = tokens(read_gguf_header(path))->string_at(0).data();
  const std::size_t kept = kept_memory_bytes();
  EXPECT_GT(kept, w.header_size() / 2);
  GgufFile second = read_gguf_header(path);
  EXPECT_EQ(tokens(second)->string_at(0).data(), first_bytes);
  EXPECT_LT(kept_memory_bytes(), kept);
  EXPECT_EQ(second, parse_gguf_header(w.bytes()));
}

}  // namespace
}  // namespace varno
