// Strict base64: what decodes, and the exact text of each refusal.
#include "chat/base64.h"

#include <gtest/gtest.h>

namespace varno {
namespace {

TEST(Base64, DecodesCanonicalText) {
  struct Case {
    std::string_view text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"AP8A", std::string("\0\xff\0", 3)},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    auto r = decode_base64(c.text);
    EXPECT_FALSE(r.error) << c.text << ": " << r.error.value_or("");
    EXPECT_EQ(r.bytes, c.bytes) << c.text;
  }
}

TEST(Base64, RefusesWithDecoderText) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},  // line breaks are not part of the alphabet
      {"data:text/plain;base64,Zm9v", "Invalid symbol 58, offset 4."},
      {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
      {"Zm-v", "Invalid symbol 45, offset 2."},      // the URL-safe alphabet is refused
      {"Zg==Zm9v", "Invalid symbol 61, offset 2."},  // padding before the end
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zm=v", "Invalid symbol 61, offset 2."},  // data after padding
      {"Zm9vY", "Invalid input length: 5"},
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},                      // one "=" where two are needed
      {"Zh==", "Invalid last symbol 104, offset 1."},  // bits that hold no data are set
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& c : cases) {
    auto r = decode_base64(c.text);
    ASSERT_TRUE(r.error) << c.text;
    EXPECT_EQ(*r.error, c.error) << c.text;
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // Base64 of bytes 0..255, as produced by a standard encoder.
  const std::string text =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+"
      "P0BBQkNERUZHSElKS0xNTk9Q"
      "UVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+"
      "AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6Ch"
      "oqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/"
      "g4eLj5OXm5+jp6uvs7e7v8PHy"
      "8/T19vf4+fr7/P3+/w==";
  auto r = decode_base64(text);
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.bytes, bytes);
}

}  // namespace
}  // namespace varno
