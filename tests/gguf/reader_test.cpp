/*
 * Builds small GGUF files with GgufWriter, runs them through the reader and compares what comes
 * out: scalar and array metadata, header versions, repeated keys, tensor records and the text of
 * refusals. Good input goes through read_via_file, which gives a GgufFile to inspect; broken input
 * goes through read_error, which gives the message. The tests share no state, since each makes its
 * own writers. Messages are compared in full, so a change of wording in the reader has to be made
 * here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/error.h"
#include "gguf/gguf.h"
#include "gguf_test_util.h"
#include "support/gguf_writer.h"

namespace varno {
namespace {

using namespace varno::testing;

// One table both writes the file and checks the result, so a new scalar needs one row. Keys must
// stay distinct, because the entry count is compared with the number of rows and a repeated key
// would leave one entry fewer.
TEST(GgufReader, ReadsEveryScalarType) {
  struct Case {
    const char* key;
    GgufWireValue wire;
    GgufValue expected;
  };
  // The numbers sit where a wrong width or sign would show: 200 does not fit int8, 4000000000 is
  // above INT32_MAX, and the 64-bit integers are at the ends of their ranges. A bool byte of 2
  // reads as true, so the byte is not required to be 0 or 1.
  const Case cases[] = {
      {"u8", gguf_u8(200), GgufValue(uint8_t{200})},
      {"i8", gguf_i8(-5), GgufValue(int8_t{-5})},
      {"u16", gguf_u16(65535), GgufValue(uint16_t{65535})},
      {"i16", gguf_i16(-300), GgufValue(int16_t{-300})},
      {"u32", gguf_u32(4000000000u), GgufValue(uint32_t{4000000000u})},
      {"i32", gguf_i32(-1), GgufValue(int32_t{-1})},
      {"f32", gguf_f32(1.5f), GgufValue(1.5f)},
      {"bool_false", gguf_bool(false), GgufValue(false)},
      {"bool_true", gguf_bool(true), GgufValue(true)},
      {"bool_byte_2", gguf_raw(gguf_type::kBool, "\x02"), GgufValue(true)},
      {"string", gguf_string("h\xC3\xA9llo \xF0\x9F\x98\x80"),
       GgufValue(std::string("h\xC3\xA9llo \xF0\x9F\x98\x80"))},
      {"empty_string", gguf_string(""), GgufValue(std::string())},
      {"u64", gguf_u64(UINT64_MAX), GgufValue(uint64_t{UINT64_MAX})},
      {"i64", gguf_i64(INT64_MIN), GgufValue(int64_t{INT64_MIN})},
      {"f64", gguf_f64(-0.125), GgufValue(-0.125)},
  };
  GgufWriter w;
  for (const auto& c : cases) w.kv(c.key, c.wire);
  GgufFile f = read_via_file(w);
  ASSERT_EQ(f.metadata.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(f.metadata.contains(c.key));
    const GgufValue& v = f.metadata.at(c.key);
    // The numbers behind GgufType must equal the type numbers in the file; comparing the values
    // alone would not prove that.
    EXPECT_EQ(static_cast<uint32_t>(v.type()), c.wire.type);
    EXPECT_EQ(v, c.expected);
  }
}

TEST(GgufReader, ReadsArraysOfEveryKindAndNesting) {
  GgufWriter w;
  // The reader does not support element type 200, yet it passes here because the array has no
  // elements; RefusesBrokenFilesWithTheFirstFault shows it refused with a count of 5. The bool
  // bytes need the explicit length 3, since they begin with a zero byte that would end a C string.
  w.kv("strings",
       gguf_array(gguf_type::kString, {gguf_string("a"), gguf_string(""), gguf_string("\xE2\x96\x81x")}))
      .kv("empty_of_unknown_type", gguf_array_header(200, 0))
      .kv("floats", gguf_array(gguf_type::kFloat32, {gguf_f32(0.5f), gguf_f32(-2.0f)}))
      .kv("i64", gguf_array(gguf_type::kInt64, {gguf_i64(-7), gguf_i64(INT64_MAX)}))
      .kv("bools", gguf_array_header(gguf_type::kBool, 3, std::string("\x00\x02\x01", 3)))
      .kv("nested", gguf_array(gguf_type::kArray, {gguf_array(gguf_type::kUint16, {gguf_u16(1), gguf_u16(2)}),
                                                   gguf_array_header(77, 0),
                                                   gguf_array(gguf_type::kString, {gguf_string("z")})}));
  GgufFile f = read_via_file(w);

  const GgufArray* strings = f.metadata.at("strings").as_array();
  ASSERT_NE(strings, nullptr);
  EXPECT_EQ(*strings, GgufArray({GgufValue(std::string("a")), GgufValue(std::string()),
                                 GgufValue(std::string("\xE2\x96\x81x"))}));
  EXPECT_EQ(strings->element_type(), GgufType::kString);
  EXPECT_EQ(strings->string_at(2), "\xE2\x96\x81x");
  EXPECT_EQ((*strings)[1], GgufValue(std::string()));

  const GgufArray* empty = f.metadata.at("empty_of_unknown_type").as_array();
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->empty());
  // The declared type number is not kept: an empty array written with type 200 reports no element
  // type.
  EXPECT_EQ(empty->element_type(), std::nullopt);

  const GgufArray& floats = *f.metadata.at("floats").as_array();
  ASSERT_EQ(floats.numbers<float>().size(), 2u);
  EXPECT_EQ(floats.numbers<float>()[1], -2.0f);
  // Asking for another number type gives nothing, not converted elements, so callers must ask for
  // the stored type.
  EXPECT_TRUE(floats.numbers<double>().empty());
  EXPECT_EQ(floats, GgufArray({GgufValue(0.5f), GgufValue(-2.0f)}));

  EXPECT_EQ(*f.metadata.at("i64").as_array(),
            GgufArray({GgufValue(int64_t{-7}), GgufValue(int64_t{INT64_MAX})}));

  const GgufArray& bools = *f.metadata.at("bools").as_array();
  // Stored bytes 0, 2, 1 come back as false, true, true: the 2 compares equal to an ordinary true.
  EXPECT_EQ(bools, GgufArray({GgufValue(false), GgufValue(true), GgufValue(true)}));
  std::vector<GgufValue> iterated(bools.begin(), bools.end());
  EXPECT_EQ(iterated, (std::vector<GgufValue>{GgufValue(false), GgufValue(true), GgufValue(true)}));

  // The middle element was written with element type 77 and no elements, and must equal a
  // default-made GgufArray; that type number therefore takes no part in the comparison.
  GgufArray expected_nested({
      GgufValue(GgufArray({GgufValue(uint16_t{1}), GgufValue(uint16_t{2})})),
      GgufValue(GgufArray()),
      GgufValue(GgufArray({GgufValue(std::string("z"))})),
  });
  EXPECT_EQ(*f.metadata.at("nested").as_array(), expected_nested);
  EXPECT_EQ(f.metadata.at("nested").as_array()->element_type(), GgufType::kArray);
}

TEST(GgufReader, EmptyFileHasNoEntriesAndOtherVersionsUseTheSameLayout) {
  // The version is recorded but not judged: even 99 is read with the same layout. The lookups
  // below answer nullopt for a missing key instead of throwing, which is what callers get from a
  // file without metadata.
  for (uint32_t version : {3u, 2u, 1u, 99u}) {
    SCOPED_TRACE(version);
    GgufWriter w;
    w.version(version);
    GgufFile f = read_via_file(w);
    EXPECT_EQ(f.version, version);
    EXPECT_EQ(f.kv_count, 0u);
    EXPECT_EQ(f.tensor_count, 0u);
    EXPECT_TRUE(f.metadata.empty());
    EXPECT_TRUE(f.tensors.empty());
    EXPECT_EQ(gguf_architecture(f), std::nullopt);
    EXPECT_EQ(gguf_attention_info(f), std::nullopt);
    EXPECT_EQ(read_arch_u32(f, "llama", "block_count"), std::nullopt);
  }
  // Version 1 files used 32-bit counts; this one is read with 64-bit counts, as every file is.
  GgufWriter v1;
  v1.version(1).kv("general.architecture", gguf_string("llama")).tensor("t", {2, 3}, 0, 0);
  GgufFile f = read_via_file(v1);
  EXPECT_EQ(f.version, 1u);
  EXPECT_EQ(gguf_architecture(f), "llama");
  // With counts read as 32 bits, the key and the tensor record after them would be looked for in
  // the wrong place.
  ASSERT_EQ(f.tensors.size(), 1u);
}

TEST(GgufReader, KeyStoredTwiceKeepsTheLaterValue) {
  GgufWriter w;
  w.kv("general.architecture", gguf_string("llama"))
      .kv("x", gguf_u8(1))
      .kv("general.architecture", gguf_u32(7));
  GgufFile f = read_via_file(w);
  // kv_count includes repeats, while metadata holds distinct keys: three entries, two keys.
  EXPECT_EQ(f.kv_count, 3u);
  EXPECT_EQ(f.metadata.size(), 2u);
  EXPECT_EQ(f.metadata.at("general.architecture"), GgufValue(uint32_t{7}));
  // The later value is a number, so there is no architecture: the lookup wants a string, and the
  // earlier "llama" has not survived.
  EXPECT_EQ(gguf_architecture(f), std::nullopt);
}

TEST(GgufReader, ReadsTensorRecordsInFileOrderAndNotTheirData) {
  // Offsets 73400320 and 1 << 40 lie far past the 1000 data bytes, so this read passes only if
  // offsets are not checked against the file size. The larger one also shows that offsets are not
  // cut to 32 bits.
  GgufWriter w;
  w.kv("general.alignment", gguf_u32(64))
      .tensor("token_embd.weight", {4096, 32000}, 12, 0)
      .tensor("scalar", {}, 0, 73400320)
      .tensor("blk.0.attn_q.weight", {4096, 4096, 1, 1}, 8, 1ull << 40)
      .tensor_data(std::string(1000, '\x7F'), 64);
  GgufFile f = read_via_file(w);
  EXPECT_EQ(f.tensor_count, 3u);
  EXPECT_EQ(f.metadata.at("general.alignment"), GgufValue(uint32_t{64}));
  // The second field is the number of dimensions: 0 with an empty list for the scalar, and 4 for
  // the shape with trailing ones, which are not trimmed. Comparing whole vectors fixes the order
  // too.
  const std::vector<GgufTensorInfo> expected = {
      {"token_embd.weight", 2, {4096, 32000}, 12, 0},
      {"scalar", 0, {}, 0, 73400320},
      {"blk.0.attn_q.weight", 4, {4096, 4096, 1, 1}, 8, 1ull << 40},
  };
  EXPECT_EQ(f.tensors, expected);
}

TEST(GgufReader, RefusesBrokenFilesWithTheFirstFault) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  auto file = [](GgufWriter w) { return w.bytes(); };
  // A header is 24 bytes: 4 of magic, 4 of version and two 8-byte counts. Cutting it to 20 leaves
  // half of the second count.
  const std::string header = GgufWriter().bytes();
  // The magic is shown as a little-endian number: bytes 50 4B 03 04 print as 0x04034B50. A type
  // number is checked before its value is read, so an unknown type with no data reports the type,
  // not the short buffer. In the UTF-8 rows the index counts from the start of the string itself,
  // and the length covers the bytes that fitted before the sequence broke: after ten digits, E2 82
  // X gives 2 bytes from index 10. A string that ends inside a sequence is called incomplete
  // instead.
  const Case cases[] = {
      {"empty", "", "failed to fill whole buffer"},
      {"three bytes", "GGU", "failed to fill whole buffer"},
      {"zip", std::string("PK\x03\x04", 4) + std::string(20, '\0'), "not a GGUF file (magic: 0x04034B50)"},
      {"old ggml magic", "GGMLxxxxxxxxxxxxxxxxxxxx", "not a GGUF file (magic: 0x4C4D4747)"},
      {"cut inside the counts", header.substr(0, 20), "failed to fill whole buffer"},
      {"kv count larger than the entries", file(GgufWriter().kv("a", gguf_u8(1)).declared_kv_count(2)),
       "failed to fill whole buffer"},
      {"cut inside a value", file(GgufWriter().kv("a", gguf_raw(gguf_type::kUint32, "\x01\x02"))),
       "failed to fill whole buffer"},
      {"tensor count larger than the records",
       file(GgufWriter().tensor("t", {1}, 0, 0).declared_tensor_count(2)), "failed to fill whole buffer"},
      {"value type 13", file(GgufWriter().kv("a", gguf_raw(13, ""))), "unsupported gguf value type: 13"},
      {"value type above 12 before a cut", file(GgufWriter().kv("a", gguf_raw(4000000000u, ""))),
       "unsupported gguf value type: 4000000000"},
      {"array element type 13", file(GgufWriter().kv("a", gguf_array_header(13, 1, "x"))),
       "unsupported gguf value type: 13"},
      {"nested element type 200",
       file(GgufWriter().kv("a", gguf_array(gguf_type::kArray, {gguf_array_header(200, 5)}))),
       "unsupported gguf value type: 200"},
      {"tensor name with FF", file(GgufWriter().tensor("ab\xFF", {1}, 0, 0)),
       "invalid utf8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"key ending inside a sequence", file(GgufWriter().kv("ab\xE2\x82", gguf_u8(1))),
       "invalid utf8: incomplete utf-8 byte sequence from index 2"},
      {"overlong form", file(GgufWriter().kv("k", gguf_string("\xC0\x80"))),
       "invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", file(GgufWriter().kv("k", gguf_string("xx\xED\xA0\x80"))),
       "invalid utf8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"above U+10FFFF", file(GgufWriter().kv("k", gguf_string("\xF4\x90\x80\x80"))),
       "invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad third byte after long ASCII", file(GgufWriter().kv("k", gguf_string("0123456789\xE2\x82X"))),
       "invalid utf8: invalid utf-8 sequence of 2 bytes from index 10"},
      {"bad fourth byte", file(GgufWriter().kv("k", gguf_string("\xF0\x9F\x98\x41"))),
       "invalid utf8: invalid utf-8 sequence of 3 bytes from index 0"},
      {"bad string in an array",
       file(GgufWriter().kv("k", gguf_array(gguf_type::kString, {gguf_string("ok"), gguf_string("\x80")}))),
       "invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error(c.bytes), c.error);
  }
}

}  // namespace
}  // namespace varno
