/*
 * Checks the lookups on metadata built in memory, so no file or parser takes part. Each test fills
 * a GgufFile through a small helper and asks for the architecture, a 32-bit number or the
 * attention type. The common rule is that the kind of the stored value decides, not whether it
 * could be converted: a value of the wrong kind is treated as absent and raises no error. Numbers
 * are looked up under the architecture's name, a dot and a suffix, while the attention type also
 * has general keys to fall back on.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "gguf/gguf.h"

namespace varno {
namespace {

// Takes the entries by value so that the values can be moved into the map. A key given twice keeps
// its last value, and kv_count is set from the map afterwards, so it counts that key once.
GgufFile with(std::vector<std::pair<std::string, GgufValue>> entries) {
  GgufFile f;
  for (auto& [k, v] : entries) f.metadata.insert_or_assign(k, std::move(v));
  f.kv_count = f.metadata.size();
  return f;
}

// The std::string is built explicitly because a bare char pointer also converts to bool, and a
// bool is a kind of value of its own here.
GgufValue text(const char* s) {
  return GgufValue(std::string(s));
}

TEST(GgufLookup, ArchitectureIsTakenOnlyFromAString) {
  EXPECT_EQ(gguf_architecture(with({{"general.architecture", text("qwen2")}})), "qwen2");
  EXPECT_EQ(gguf_architecture(with({{"general.architecture", GgufValue(uint32_t{1})}})), std::nullopt);
  EXPECT_EQ(gguf_architecture(with({{"architecture", text("llama")}})), std::nullopt);
}

// Four kinds are read: UINT8, UINT16, UINT32 and INT32. An INT32 keeps its bits, so -1 comes back
// as 4,294,967,295. All other kinds give nullopt even when the number would fit, as with 32 in a
// UINT64 or 3 in an INT8.
TEST(GgufLookup, ReadArchU32TakesTheUnsigned32BitKinds) {
  struct Case {
    const char* name;
    GgufValue value;
    std::optional<uint32_t> expected;
  };
  const Case cases[] = {
      {"UINT8", GgufValue(uint8_t{255}), 255u},
      {"UINT16", GgufValue(uint16_t{32}), 32u},
      {"UINT32", GgufValue(uint32_t{4294967295u}), 4294967295u},
      {"INT32 -1", GgufValue(int32_t{-1}), 4294967295u},
      {"INT32 40", GgufValue(int32_t{40}), 40u},
      {"INT8", GgufValue(int8_t{3}), std::nullopt},
      {"INT16", GgufValue(int16_t{3}), std::nullopt},
      {"UINT64", GgufValue(uint64_t{32}), std::nullopt},
      {"INT64", GgufValue(int64_t{32}), std::nullopt},
      {"FLOAT32", GgufValue(32.0f), std::nullopt},
      {"BOOL", GgufValue(true), std::nullopt},
      {"STRING", text("32"), std::nullopt},
      {"ARRAY", GgufValue(GgufArray({GgufValue(uint32_t{32})})), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GgufFile f = with({{"llama.block_count", c.value}});
    // The overload on the metadata and the one on the whole file must agree.
    EXPECT_EQ(read_arch_u32(f.metadata, "llama", "block_count"), c.expected);
    EXPECT_EQ(read_arch_u32(f, "llama", "block_count"), c.expected);
  }
  EXPECT_EQ(read_arch_u32(GgufMetadata{}, "llama", "block_count"), std::nullopt);
}

TEST(GgufLookup, ReadArchU32FormsTheKeyFromArchitectureAndSuffix) {
  const char* suffixes[] = {"block_count",           "attention.head_count", "attention.head_count_kv",
                            "embedding_length",      "context_length",       "attention.key_length",
                            "attention.value_length"};
  GgufFile f;
  for (uint32_t i = 0; i < std::size(suffixes); ++i) {
    // Every suffix gets its own number, 100 to 106, so a lookup that mixed up two keys would
    // return a visibly wrong one.
    f.metadata.insert_or_assign(std::string("gemma2.") + suffixes[i], GgufValue(uint32_t{100 + i}));
  }
  // A key without any prefix, there to be ignored by the lookups below.
  f.metadata.insert_or_assign("block_count", GgufValue(uint32_t{1}));
  for (uint32_t i = 0; i < std::size(suffixes); ++i) {
    SCOPED_TRACE(suffixes[i]);
    EXPECT_EQ(read_arch_u32(f, "gemma2", suffixes[i]), 100 + i);
    EXPECT_EQ(read_arch_u32(f, "llama", suffixes[i]), std::nullopt);
  }
  EXPECT_EQ(read_arch_u32(f, "", "block_count"), std::nullopt);  // ".block_count", never "block_count"
}

// The order is own key, general key, bare key, but a value that is not text acts differently by
// place. Under the architecture's own key it is passed over and the search goes on; under the
// general key it ends the search with nullopt, even if the bare key holds text. Without a text
// architecture there is no own key to try, so the search begins at the general one.
TEST(GgufLookup, AttentionInfoPrefersTheArchitectureThenTheGeneralKey) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, GgufValue>> entries;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"own key wins",
       {{"general.architecture", text("gemma2")},
        {"gemma2.attention.type", text("sliding")},
        {"general.attention.type", text("general")},
        {"attention.type", text("bare")}},
       "sliding"},
      {"general key that is not text decides",
       {{"general.architecture", text("qwen2")},
        {"general.attention.type", GgufValue(uint32_t{1})},
        {"attention.type", text("bare")}},
       std::nullopt},
      {"own key that is not text falls through",
       {{"general.architecture", text("llama")},
        {"llama.attention.type", GgufValue(uint32_t{1})},
        {"general.attention.type", text("general")}},
       "general"},
      {"no architecture, only the bare key", {{"attention.type", text("bare")}}, "bare"},
      {"architecture that is not text skips its own key",
       {{"general.architecture", GgufValue(uint8_t{1})}, {"attention.type", text("bare")}},
       "bare"},
      {"bare key that is not text", {{"attention.type", GgufValue(false)}}, std::nullopt},
      {"nothing", {{"general.architecture", text("llama")}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gguf_attention_info(with(c.entries)), c.expected);
  }
}

}  // namespace
}  // namespace varno
