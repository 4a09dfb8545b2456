// What a file declares never decides how much memory the reader sets aside: declared lengths and counts
// beyond the fixed bounds are refused by name, and those beyond what the file still holds fail as a
// cut-off file does.
#include <gtest/gtest.h>

#include "gguf/gguf.h"
#include "gguf_test_util.h"
#include "support/gguf_writer.h"

namespace varno {
namespace {

using namespace varno::testing;

// An array nested `depth` levels deep, the innermost holding one UINT8.
GgufWireValue nested(unsigned depth) {
  // Depth 1 is the innermost array itself, so the loop starts at 1 and wraps it depth - 1 times:
  // nested(3) is [[[9]]]. Each pass copies the whole value built so far.
  GgufWireValue v = gguf_array(gguf_type::kUint8, {gguf_u8(9)});
  for (unsigned i = 1; i < depth; ++i) v = gguf_array(gguf_type::kArray, {v});
  return v;
}

// The same, written as bytes at once: fit for depths where building value by value would copy too much.
GgufWireValue nested_flat(unsigned depth) {
  // Each level costs 12 bytes, a 4-byte element type and an 8-byte count of 1. The outermost type
  // goes to gguf_raw and is not part of the bytes. For depth 2 that makes 12 bytes for the outer
  // array and 13 for the inner one with its single element.
  std::string bytes;
  for (unsigned i = 1; i < depth; ++i) bytes += le32(gguf_type::kArray) + le64(1);
  return gguf_raw(gguf_type::kArray, bytes + le32(gguf_type::kUint8) + le64(1) + "\x09");
}

// A complete file with one key, so the value under test is the first thing that can fail.
std::string with_value(GgufWireValue v) {
  return GgufWriter().kv("k", std::move(v)).bytes();
}

// These files hold only a few bytes of what they declare, so the bound has to be checked before
// the data is read; otherwise the text would be that of a cut-off file. Cases one past a bound
// (67,108,865 bytes, 17 levels, 65 dimensions) fix the exact edge, and the huge ones would
// overflow or exhaust memory if they were used as sizes.
TEST(GgufLimits, RefusesDeclaredSizesBeyondTheBounds) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"string length 2^63", with_value(gguf_raw(gguf_type::kString, le64(1ull << 63) + "abc")),
       "gguf string of 9223372036854775808 bytes exceeds the limit of 67108864 bytes"},
      {"key length just over the bound", GgufWriter().raw_kv(le64((64ull << 20) + 1) + "k").bytes(),
       "gguf string of 67108865 bytes exceeds the limit of 67108864 bytes"},
      {"array count 2^60", with_value(gguf_array_header(gguf_type::kUint8, 1ull << 60, "x")),
       "gguf array of 1152921504606846976 elements exceeds the limit of 16777216 elements"},
      {"string array count 2^63", with_value(gguf_array_header(gguf_type::kString, 1ull << 63)),
       "gguf array of 9223372036854775808 elements exceeds the limit of 16777216 elements"},
      {"arrays 17 deep", with_value(nested(17)), "gguf arrays nested more than 16 levels deep"},
      {"arrays 100,000 deep", with_value(nested_flat(100000)), "gguf arrays nested more than 16 levels deep"},
      {"n_dims 2^32-1", GgufWriter().raw_tensor(gguf_string_field("w") + le32(0xFFFFFFFFu) + le64(1)).bytes(),
       "gguf tensor 'w' has 4294967295 dimensions, more than the limit of 64"},
      {"n_dims 65", GgufWriter().tensor("w", std::vector<uint64_t>(65, 1), 0, 0).bytes(),
       "gguf tensor 'w' has 65 dimensions, more than the limit of 64"},
      {"tensor count 2^62", GgufWriter().declared_tensor_count(1ull << 62).bytes(),
       "gguf tensor count 4611686018427387904 exceeds the limit of 1048576"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // read_error reads the bytes from a file and from memory and expects the same text from both.
    EXPECT_EQ(read_error(c.bytes), c.error);
  }
}

// Counts exactly at a limit, such as 16,777,216 elements, pass the bound and then run out of data.
// Some cases miss by a single byte: 1000 FLOAT64 values need 8000 bytes and 7999 are there. The
// last one keeps 24 + 8 + 1 + 4 + 504 = 541 bytes, which ends just before the 64th dimension.
TEST(GgufLimits, SizesWithinTheBoundsButPastTheEndFailAsCutOff) {
  const std::string cases[] = {
      with_value(gguf_raw(gguf_type::kString, le64(1000) + "only a few bytes")),
      with_value(gguf_array_header(gguf_type::kUint32, 16777216, "abcd")),
      with_value(gguf_array_header(gguf_type::kFloat64, 1000, std::string(7999, '\0'))),
      with_value(gguf_array_header(gguf_type::kBool, 2, "\x01")),
      with_value(gguf_array_header(gguf_type::kString, 16777216)),
      with_value(gguf_array_header(gguf_type::kArray, 16777216)),
      GgufWriter().kv("k", gguf_u8(1)).declared_kv_count(UINT64_MAX).bytes(),
      GgufWriter().declared_tensor_count(1048576).bytes(),
      GgufWriter().tensor("w", std::vector<uint64_t>(64, 1), 0, 0).bytes().substr(0, 24 + 8 + 1 + 4 + 8 * 63),
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read_error(cases[i]), "failed to fill whole buffer");
  }
}

// The accepting side of the same edges: 16 levels and 64 dimensions. The dimensions of 2 multiply
// to 2^64, more than 64 bits hold, and the header is still read.
TEST(GgufLimits, AcceptsSizesAtTheBounds) {
  GgufWriter w;
  w.kv("deep", nested(16)).tensor("w", std::vector<uint64_t>(64, 2), 1, 0);
  GgufFile f = read_via_file(w);
  GgufValue v = f.metadata.at("deep");
  // Goes down 15 levels, which leaves v at the 16th and innermost array. The asserts come first
  // because the step below dereferences the array and takes its first element.
  for (int level = 1; level < 16; ++level) {
    ASSERT_NE(v.as_array(), nullptr);
    ASSERT_EQ(v.as_array()->size(), 1u);
    v = (*v.as_array())[0];
  }
  EXPECT_EQ(v, GgufValue(GgufArray({GgufValue(uint8_t{9})})));
  ASSERT_EQ(f.tensors.size(), 1u);
  EXPECT_EQ(f.tensors[0].n_dims, 64u);
}

}  // namespace
}  // namespace varno
