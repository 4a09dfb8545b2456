// The generator's pure pieces: operands, labels, revisions, seeds, file facts and the arch object.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "catalog/signature.h"
#include "gguf/gguf.h"
#include "orvane/file_facts.h"
#include "orvane/header_probe.h"
#include "orvane/hub_io.h"
#include "orvane/modes.h"
#include "orvane/settings.h"
#include "orvane/signing.h"
#include "support/gguf_writer.h"

namespace orvane {
namespace {

using namespace varno::testing;

// Checks the generator's helpers on values held in memory, mostly as tables that pair an input
// with its expected result or refusal text. Refusals go through error_of, which runs the callable
// and returns the exception's message, or "(no error)" when nothing is thrown, so a missing
// refusal shows up as a readable mismatch. The seed helper has a second use: it also turns the
// expected keys and signature halves from hex into bytes.
std::string error_of(auto&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(OrvaneOperands, UnsignedOperandForms) {
  // One leading plus and leading zeros are accepted; spaces, a lone plus and a minus are not. The
  // last value is 2^64, one above the largest result, and must be refused rather than wrapped to
  // 0.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"+7", 7},
      {"007", 7},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"-7", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"+", std::nullopt},
      {"++7", std::nullopt},
      {"18446744073709551616", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_unsigned(text), want) << text;
}

TEST(OrvaneOperands, AuthorListKeepsEveryPiece) {
  EXPECT_EQ(split_author_list("a,b"), (std::vector<std::string>{"a", "b"}));
  // Three commas always make four pieces. Empty ones are kept, so even an empty operand gives a
  // list of one empty name.
  EXPECT_EQ(split_author_list("a,,b,"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(split_author_list(""), (std::vector<std::string>{""}));
  EXPECT_EQ(quote_author_list({"quilmore"}), R"(["quilmore"])");
  // The expected text is a raw string: its backslashes are really in the output, as the escapes
  // for quote, backslash, tab and newline.
  EXPECT_EQ(quote_author_list({"a", "", "q\"b\\", "t\tn\n"}), R"(["a", "", "q\"b\\", "t\tn\n"])");
}

TEST(OrvaneOperands, RevisionSources) {
  const std::optional<std::string> file41 = R"({"revision": 41, "entries": []})";
  EXPECT_EQ(next_revision("42", file41), 42u);
  // With no file to count from, 42 can only come from the operand.
  EXPECT_EQ(next_revision("+42", std::nullopt), 42u);
  // An operand that does not parse is ignored, not reported: the file's 41 plus one gives 42. The
  // trailing space in "42 " is enough to spoil it.
  for (const char* bad : {"abc", "", "42 "}) EXPECT_EQ(next_revision(bad, file41), 42u) << bad;
  EXPECT_EQ(next_revision(nullptr, file41), 42u);
  for (const char* doc :
       {R"({"revision": 41.0})", R"({"revision": -1})", R"({"revision": "41"})", R"({"revision": null})",
        R"({"entries": []})", "[41]", "not json", "{\"revision\": 4\xff}"}) {
    // A document without a usable unsigned integer counts as no earlier revision, so numbering
    // starts at 1. Even 41.0 is refused, because it is a floating-point value.
    EXPECT_EQ(next_revision(nullptr, std::string(doc)), 1u) << doc;
  }
  EXPECT_EQ(next_revision(nullptr, std::nullopt), 1u);
  // The largest revision is kept rather than wrapped round to 0.
  EXPECT_EQ(next_revision(nullptr, std::string(R"({"revision": 18446744073709551615})")),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(OrvaneLabels, LabelFromFileName) {
  // The label is what follows the last dash in the whole path, without ".gguf". The path is not
  // split first, so "dir-1/model.gguf" gives "1/model". With no dash the whole stem is used, and
  // any other ending, ".GGUF" included, gives "Q?".
  const std::vector<std::pair<std::string, std::string>> cases = {{"model-Q4_K_M.gguf", "Q4_K_M"},
                                                                  {"a/b/name-7b-Q8_0.gguf", "Q8_0"},
                                                                  {"model.gguf", "model"},
                                                                  {"a/b/model.gguf", "a/b/model"},
                                                                  {"dir-1/model.gguf", "1/model"},
                                                                  {"model-.gguf", ""},
                                                                  {".gguf", ""},
                                                                  {"model-Q4_K_M.GGUF", "Q?"},
                                                                  {"model-Q4.bin", "Q?"},
                                                                  {"gguf", "Q?"}};
  for (const auto& [file, label] : cases) EXPECT_EQ(label_from_file(file), label) << file;
}

TEST(OrvaneSeed, DecodesTrimmedHexOfEitherCase) {
  const std::string lower(64, 'a');
  const std::string seed = decode_seed(lower);
  EXPECT_EQ(seed, std::string(32, '\xaa'));
  EXPECT_EQ(decode_seed("  " + std::string(64, 'A') + "\n"), seed);
  // A no-break space and an ideographic space, both outside ASCII, are trimmed as well, and the
  // two letter cases may be mixed.
  EXPECT_EQ(decode_seed("\u00a0" + std::string(32, 'a') + std::string(32, 'A') + "\u3000"), seed);
}

TEST(OrvaneSeed, RefusedValues) {
  const std::string d62(62, '0');
  // The length in digits is checked first for being odd, then the characters, then the byte count:
  // 62 digits make 31 bytes and 66 make 33. The first bad character is reported with its position
  // from 0, a tab in escaped form. In the last case the single byte 0xC3 is named as the character
  // U+00C3, hence the two bytes in the message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "seed must be 32 bytes"},
      {" \t\n ", "seed must be 32 bytes"},
      {std::string(63, '0'), "Odd number of digits"},
      {d62, "seed must be 32 bytes"},
      {std::string(66, '0'), "seed must be 32 bytes"},
      {"0x" + d62, "Invalid character 'x' at position 1"},
      {"00 0" + std::string(60, '0'), "Invalid character ' ' at position 2"},
      {"0g" + d62, "Invalid character 'g' at position 1"},
      {"zg" + d62, "Invalid character 'z' at position 0"},
      {"00\t0" + std::string(60, '0'), "Invalid character '\\t' at position 2"},
      {"0\xc3\xa9" + std::string(61, '0'), "Invalid character '\xc3\x83' at position 1"},
  };
  for (const auto& [value, message] : cases) {
    EXPECT_EQ(error_of([&] { decode_seed(value); }), message) << value;
  }
}

TEST(OrvaneSeed, SignatureIsDeterministicAndVerifies) {
  // RFC 8032 test vector 1: the empty message.
  const std::string seed = decode_seed("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string pub = varno::ed25519_public_key(seed);
  EXPECT_EQ(pub, decode_seed("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  const std::string sig = varno::ed25519_sign(seed, "");
  ASSERT_EQ(sig.size(), 64u);
  // decode_seed yields exactly 32 bytes, so this compares the first half of the 64-byte signature.
  EXPECT_EQ(sig.substr(0, 32),
            decode_seed("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"));
  // Ed25519 derives its nonce from the key and the message, so signing again must give the same
  // bytes.
  EXPECT_EQ(varno::ed25519_sign(seed, ""), sig);
}

TEST(OrvaneFileFacts, AnswerChecks) {
  const std::string max = "18446744073709551615";
  // The first element supplies the facts, whatever its own path says. Its size is the largest
  // 64-bit value and must come through without rounding.
  const auto facts = read_paths_info(
      R"([{"path":"other.gguf","lfs":{"oid":"abc","size":)" + max + R"(}},{"lfs":{"oid":"x","size":1}}])",
      "o/r", "sub/m.gguf");
  EXPECT_EQ(facts.sha256, "abc");
  EXPECT_EQ(facts.bytes, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read_paths_info(R"([{"lfs":{"oid":"h","size":0}}])", "o/r", "f").bytes, 0u);

  // The checks run in order: a non-empty array, an "lfs" member, a string oid, an unsigned integer
  // size. A null "lfs" counts as present, so the complaint moves on to the oid.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"lfs":{"oid":"h","size":1}})", "o/r/sub/m.gguf not found on HF"},
      {"[]", "o/r/sub/m.gguf not found on HF"},
      {"[{}]", "o/r/sub/m.gguf is not an LFS file (no checksum)"},
      {R"([{"path":"sub/m.gguf","size":3}])", "o/r/sub/m.gguf is not an LFS file (no checksum)"},
      {R"(["x"])", "o/r/sub/m.gguf is not an LFS file (no checksum)"},
      {R"([{"lfs":null}])", "no lfs.oid for o/r/sub/m.gguf"},
      {R"([{"lfs":{}}])", "no lfs.oid for o/r/sub/m.gguf"},
      {R"([{"lfs":{"oid":7,"size":1}}])", "no lfs.oid for o/r/sub/m.gguf"},
      {R"([{"lfs":{"oid":"h"}}])", "no lfs.size for o/r/sub/m.gguf"},
      {R"([{"lfs":{"oid":"h","size":-1}}])", "no lfs.size for o/r/sub/m.gguf"},
      {R"([{"lfs":{"oid":"h","size":1.5}}])", "no lfs.size for o/r/sub/m.gguf"},
      {R"([{"lfs":{"oid":"h","size":"12"}}])", "no lfs.size for o/r/sub/m.gguf"},
      {R"([{"lfs":{"oid":"h","size":null}}])", "no lfs.size for o/r/sub/m.gguf"},
  };
  for (const auto& [body, message] : cases) {
    EXPECT_EQ(error_of([&] { read_paths_info(body, "o/r", "sub/m.gguf"); }), message) << body;
  }
  // The message for an unparsable body is left open; only the refusal itself is required.
  EXPECT_NE(error_of([&] { read_paths_info("", "o/r", "f"); }), "(no error)");
}

TEST(OrvaneHub, StatusTextAndAddresses) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(416), "416 Range Not Satisfiable");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  // The slash at the end of the base is not doubled, slashes inside the parts stay separators, and
  // the space is encoded.
  EXPECT_EQ(hub_url("http://h:1/", {"o/r", "resolve/main", "a b/m.gguf"}),
            "http://h:1/o/r/resolve/main/a%20b/m.gguf");
  EXPECT_EQ(error_of([&] { hub_url("http://h", {"o/../x"}); }), "unsafe model hub name: o/../x");
  // Both kinds of slash become underscores, so the result is one file name and not a path.
  EXPECT_EQ(probe_temp_name("a/b\\c.gguf"), "varno-hdr-a_b_c.gguf");
}

TEST(OrvaneArch, ObjectFromHeader) {
  GgufWriter full;
  full.kv("general.architecture", gguf_string("llama"))
      .kv("llama.block_count", gguf_u8(32))
      .kv("llama.attention.head_count", gguf_u16(32))
      .kv("llama.embedding_length", gguf_u32(4096))
      .kv("llama.context_length", gguf_i32(-1))
      .kv("llama.attention.key_length", gguf_u64(128))
      .kv("llama.attention.type", gguf_string("gqa"));
  const auto arch = arch_object(varno::parse_gguf_header(full.bytes()));
  // A signed -1 comes out as 4294967295, its 32-bit pattern read as unsigned. The 64-bit key
  // length gives null, while the 8-, 16- and 32-bit values are read. The missing KV head count
  // takes the head count, 32.
  EXPECT_EQ(arch.dump(),
            R"({"architecture":"llama","attentionType":"gqa","blockCount":32,"contextLength":4294967295,)"
            R"("embeddingLength":4096,"headCount":32,"headCountKv":32,"keyLength":null,)"
            R"("runtimeMinVersion":null,"valueLength":null})");

  GgufWriter bare;
  // There is no general.architecture here, so "unknown" becomes both the reported name and the
  // prefix for looking up the other keys.
  bare.kv("unknown.block_count", gguf_u32(7)).kv("unknown.attention.head_count_kv", gguf_u32(2));
  const auto plain = arch_object(varno::parse_gguf_header(bare.bytes()));
  EXPECT_EQ(plain["architecture"], "unknown");
  EXPECT_EQ(plain["blockCount"], 7);
  // The fallback runs one way only: a KV head count does not fill in a missing head count.
  EXPECT_TRUE(plain["headCount"].is_null());
  EXPECT_EQ(plain["headCountKv"], 2);
  EXPECT_TRUE(plain["attentionType"].is_null());
}

}  // namespace
}  // namespace orvane
