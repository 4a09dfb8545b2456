/*
 * Checks the text helpers on byte strings: trimming by a given character set or by Unicode white
 * space, hex output, and ASCII-only case folding. One test walks all code points, so the trims and
 * is_white_space cannot drift apart unnoticed.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace varno {
namespace {

TEST(Text, TrimsOnlyTheGivenCharacters) {
  struct Case {
    std::string_view text;
    std::string_view chars;
    std::string_view both, start, end;
  };
  // The no-break space literals are split before the "a" because a hex escape takes in all hex
  // digits that follow it.
  const Case cases[] = {
      {" \t\v\fa b\r\n", kAsciiSpace, "a b", "a b\r\n", " \t\v\fa b"},
      {" \ta b\r\n", kSpaceTab, "a b\r\n", "a b\r\n", " \ta b\r\n"},
      {"\r a\t \r", " \t\r", "a", "a\t \r", "\r a"},
      {" \t\r\n", kAsciiSpace, "", "", ""},
      {"", kAsciiSpace, "", "", ""},
      {"\xC2\xA0"
       "a",
       kAsciiSpace,
       "\xC2\xA0"
       "a",
       "\xC2\xA0"
       "a",
       "\xC2\xA0"
       "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text, c.chars), c.both) << c.text;
    EXPECT_EQ(trim_start(c.text, c.chars), c.start) << c.text;
    EXPECT_EQ(trim_end(c.text, c.chars), c.end) << c.text;
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceButNotBrokenBytes) {
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 a\xC2\xA0"
                             "b\xE2\x80\xAF\n"),
            "a\xC2\xA0"
            "b");
  EXPECT_EQ(trim_white_space_end("\xC2\x85 a \xE2\x80\xA8"), "\xC2\x85 a");
  // A lone continuation byte or a cut-off sequence is not white space, nor is U+200B.
  EXPECT_EQ(trim_white_space("\x85 a \xE2\x80"), "\x85 a \xE2\x80");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"), "\xE2\x80\x8B");
}

// The trims strip exactly the characters is_white_space names, also beside broken bytes.
TEST(Text, TrimsTheWhiteSpaceSetAndNothingElse) {
  int white = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not characters and have no valid UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string one = encode_utf8(std::u32string(1, c));
    const std::string text = one + "x" + one;
    // The explicit view matters: with a plain text here both branches would become a temporary
    // std::string, and expected would point into freed memory.
    const std::string_view expected = is_white_space(c) ? "x" : std::string_view(text);
    ASSERT_EQ(trim_white_space(text), expected) << static_cast<std::uint32_t>(c);
    white += is_white_space(c);
  }
  // Unicode gives 25 code points the White_Space property. The count catches a wrong set that the
  // predicate and the trims agree on.
  EXPECT_EQ(white, 25);
  // The last three bytes are U+2000 and go; the cut-off E2 80 before them stays and ends the trim.
  EXPECT_EQ(trim_white_space_end("a\xE2\x80\xE2\x80\x80"), "a\xE2\x80");
  EXPECT_EQ(trim_white_space("\x80\x80\x80\xC2\xA0"), "\x80\x80\x80");
}

TEST(Text, WritesEveryByteAsTwoLowerCaseDigits) {
  // The length is passed because the first byte is zero and would end a plain literal.
  EXPECT_EQ(hex_lower(std::string_view("\x00\x09\x0A\x7F\x80\xA5\xFF", 7)), "00090a7f80a5ff");
  EXPECT_EQ(hex_lower(""), "");
}

TEST(Text, FoldsAsciiLettersOnly) {
  // The characters @ [ ` { sit directly beside the letter ranges, so a range check that is off by
  // one shows here.
  EXPECT_EQ(ascii_lower("Content-TYPE: Ä \xC4 @[`{"), "content-type: Ä \xC4 @[`{");
  EXPECT_TRUE(equals_ignore_case("Content-Range", "content-RANGE"));
  EXPECT_FALSE(equals_ignore_case("content-range", "content-rang"));
  EXPECT_FALSE(equals_ignore_case("\xC4", "\xE4"));  // Latin-1 letters stay apart in every locale
  // These two differ just in bit 0x20, as the two cases of a letter do.
  EXPECT_FALSE(equals_ignore_case("@", "`"));
  EXPECT_TRUE(starts_with_ignore_case("LOCATION: /x", "location:"));
  EXPECT_FALSE(starts_with_ignore_case("Loc", "location"));
}

}  // namespace
}  // namespace varno
