/*
 * Checks UTF-8 validation, repair, cutting by characters, and conversion to and from code points.
 * The functions must agree on how many bytes one ill-formed part covers, and the decode-and-encode
 * loop compares them on that. Expected texts are spelled as bytes so that each row shows where a
 * sequence breaks.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace varno {
namespace {

TEST(Utf8, ValidityAndReplacement) {
  // A replacement covers the longest start of a sequence that could still have become valid. E2 82
  // is such a start and gives one; in C0 AF neither byte can begin a character, so there are two;
  // after F4 the byte 90 is out of range, so all four bytes count singly.
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                              // cut short: one replacement
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(to_valid_utf8(c.in), c.repaired) << c.in;
  }
}

// The cut counts characters, never bytes, and says whether anything was left off.
TEST(Utf8, FirstCharsCutsWholeCharacters) {
  struct Case {
    std::string in;
    size_t max_chars;
    std::string kept;
    bool cut;
  } cases[] = {
      {"caf\xC3\xA9!", 4, "caf\xC3\xA9", true},
      {"caf\xC3\xA9", 4, "caf\xC3\xA9", false},
      {"\xF0\x9F\x98\x80\xE2\x82\xAC", 1, "\xF0\x9F\x98\x80", true},
      {"ab", 0, "", true},
      {"", 0, "", false},
      {"ab", 5, "ab", false},
  };
  for (const auto& c : cases) {
    // Starting from the opposite of the expected value makes a call that never sets the flag fail.
    bool cut = !c.cut;
    EXPECT_EQ(first_chars(c.in, c.max_chars, cut), c.kept) << c.in << " " << c.max_chars;
    EXPECT_EQ(cut, c.cut) << c.in << " " << c.max_chars;
  }
}

// Decoding reads each ill-formed subpart as one U+FFFD, so decoding and encoding again repairs a text.
TEST(Utf8, CodePointsAndBack) {
  // FF and the cut-off E2 82 become one U+FFFD each, and the two characters after them are still
  // read whole.
  EXPECT_EQ(decode_utf8_lossy("a\xFF\xE2\x82\xC3\xA9\xF0\x9F\x98\x80"),
            (std::u32string{U'a', U'\uFFFD', U'\uFFFD', U'\u00E9', U'\U0001F600'}));
  for (std::string in :
       {"caf\xC3\xA9 \xE2\x82\xAC", "\xC0\xAF", "\xED\xA0\x80", "x\xE2\x82", "\xF4\x90\x80\x80"}) {
    EXPECT_EQ(encode_utf8(decode_utf8_lossy(in)), to_valid_utf8(in)) << in;
  }
  // The size is in bytes. An empty text and an ill-formed end both give a default CodePoint; in
  // the last row the front is broken while the back still yields U+0085 with size 2.
  struct Case {
    std::string in;
    CodePoint first, last;
  } cases[] = {
      {"", {}, {}},
      {"a\xC3\xA9", {U'a', 1}, {U'\u00E9', 2}},
      {"\xF0\x9F\x98\x80", {U'\U0001F600', 4}, {U'\U0001F600', 4}},
      {"\x80\x80\x80\x80", {}, {}},
      {"\xE2\x80", {}, {}},
      {"\xE2\x80\xC2\x85", {}, {U'\u0085', 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_code_point(c.in).value, c.first.value) << c.in;
    EXPECT_EQ(first_code_point(c.in).size, c.first.size) << c.in;
    EXPECT_EQ(last_code_point(c.in).value, c.last.value) << c.in;
    EXPECT_EQ(last_code_point(c.in).size, c.last.size) << c.in;
  }
}

}  // namespace
}  // namespace varno
