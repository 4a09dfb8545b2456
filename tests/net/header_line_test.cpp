#include "net/header_line.h"

#include <gtest/gtest.h>

#include <string_view>

namespace varno::net {
namespace {

using Kind = HeaderLine::Kind;

TEST(HeaderLine, SplitsEveryKindOfLine) {
  struct Case {
    std::string_view line;
    Kind kind;
    long status = 0;
    std::string_view name = {};
    std::string_view value = {};
  };
  const Case cases[] = {
      {"HTTP/1.1 206 Partial Content\r\n", Kind::status, 206},
      {"HTTP/2 200\r\n", Kind::status, 200},
      {"HTTP/1.1\r\n", Kind::status, 0},
      {"\r\n", Kind::end},
      {"\n", Kind::end},
      {"Content-Range: bytes 0-3/4\r\n", Kind::field, 0, "Content-Range", " bytes 0-3/4\r\n"},
      {"Location:/x:y\n", Kind::field, 0, "Location", "/x:y\n"},
      {"X-Empty:\r\n", Kind::field, 0, "X-Empty", "\r\n"},
      // A folded line continues the field before it: never a field of its own, whatever it holds.
      {" Content-Range: bytes 9-9/9\r\n", Kind::continuation, 0, {}, " Content-Range: bytes 9-9/9\r\n"},
      {"\tlocation: /elsewhere\r\n", Kind::continuation, 0, {}, "\tlocation: /elsewhere\r\n"},
      {" \r\n", Kind::continuation, 0, {}, " \r\n"},
      {"no colon at all\r\n", Kind::other},
  };
  for (const auto& c : cases) {
    const HeaderLine got = split_header_line(c.line);
    EXPECT_EQ(got.kind, c.kind) << c.line;
    EXPECT_EQ(got.status, c.status) << c.line;
    EXPECT_EQ(got.name, c.name) << c.line;
    EXPECT_EQ(got.value, c.value) << c.line;
  }
}

TEST(HeaderLine, MatchesFieldNamesIgnoringCaseButNotSpacing) {
  EXPECT_TRUE(split_header_line("CONTENT-type: text/plain\r\n").is_field("content-type"));
  EXPECT_FALSE(split_header_line("Content-Type : text/plain\r\n").is_field("content-type"));
  EXPECT_FALSE(split_header_line(" content-type: text/plain\r\n").is_field("content-type"));
}

}  // namespace
}  // namespace varno::net
