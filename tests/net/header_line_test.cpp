/*
 * Checks header parsing in two layers. split_header_line sorts one raw line into a kind and leaves
 * its value uncut, and HeadReader takes such lines in order and keeps the fields of the latest
 * response head. The state it carries from line to line is the point of the second test: a status
 * line starts a new block, and a lookup answers for that block alone.
 */
#include "net/header_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace varno::net {
namespace {

using Kind = HeaderLine::Kind;

// The value keeps its leading space and line ending, as in " bytes 0-3/4\r\n"; trimming is left to
// HeadReader. Members a case omits are expected to be 0 or empty. A status line without a code
// still counts as a status line, with status 0.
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

// A space before the colon stays part of the name, so "Content-Type " does not match. A leading
// space makes the line a continuation, which is no field at all.
TEST(HeaderLine, MatchesFieldNamesIgnoringCaseButNotSpacing) {
  EXPECT_TRUE(split_header_line("CONTENT-type: text/plain\r\n").is_field("content-type"));
  EXPECT_FALSE(split_header_line("Content-Type : text/plain\r\n").is_field("content-type"));
  EXPECT_FALSE(split_header_line(" content-type: text/plain\r\n").is_field("content-type"));
}

// Several heads can arrive for one request, for example a redirect's 302 and then the final 206.
// Once the second status line is read, the 302's Location is gone and Content-Range is the new
// one. complete() also starts over, so an open final head is not taken as finished because an
// interim one was.
TEST(HeadReader, KeepsTheLastBlocksFields) {
  struct Case {
    const char* what;
    std::vector<std::string_view> lines;
    long status;
    bool complete;
    // Each looked-up name and the value it should give (none: no such field in the block).
    std::vector<std::pair<std::string_view, std::optional<std::string_view>>> fields;
  };
  // In the X-Ctl case the final line ending goes first, then the space before it. The carriage
  // return now at the end is neither a space nor a tab, so it stays, as does the leading vertical
  // tab. For repeated fields, "/b" replaces "/a", and the folded " /c" is not appended.
  const Case cases[] = {
      {"a redirect's head is dropped at the next status line",
       {"HTTP/1.1 302 Found\r\n", "Location: /b\r\n", "Content-Range: bytes 0-0/9\r\n", "\r\n",
        "HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 0-3/4\r\n", "\r\n"},
       206,
       true,
       {{"location", std::nullopt}, {"content-range", "bytes 0-3/4"}}},
      {"an interim head, then a final one still open",
       {"HTTP/1.1 100 Continue\r\n", "X-A: 1\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
        "Content-Type: text/plain\r\n"},
       200,
       false,
       {{"x-a", std::nullopt}, {"content-type", "text/plain"}}},
      {"names match ignoring case, not spacing",
       {"HTTP/2 200\r\n", "CONTENT-TYPE: a\r\n", "Location : /x\r\n", "\r\n"},
       200,
       true,
       {{"Content-Type", "a"}, {"location", std::nullopt}}},
      {"a field without a value is there, empty",
       {"HTTP/1.1 204 No Content\n", "X-Empty:\n", "\n"},
       204,
       true,
       {{"x-empty", ""}, {"x-other", std::nullopt}}},
      {"the last of repeated fields wins, folded lines are passed over",
       {"HTTP/1.1 301\r\n", "Location: /a\r\n", "location:/b \r\n", " /c\r\n", "junk\r\n"},
       301,
       false,
       {{"location", "/b"}}},
      {"the spaces and tabs around a value go, those inside it and other bytes stay",
       {"HTTP/1.1 200 OK\r\n", "Content-Type: \t text/html;  charset=utf-8 \t\r\n", "X-Blank: \t \r\n",
        "X-Bare:v\n", "X-Ctl: \x0bv\r \r\n", "\r\n"},
       200,
       true,
       {{"content-type", "text/html;  charset=utf-8"},
        {"x-blank", ""},
        {"x-bare", "v"},
        {"x-ctl", "\x0bv\r"}}},
      {"fields after the end (trailers) still count",
       {"HTTP/1.1 200 OK\r\n", "\r\n", "Content-Type: late\r\n", "\r\n"},
       200,
       true,
       {{"content-type", "late"}}},
  };
  for (const auto& c : cases) {
    // A new reader for each case, since it remembers what earlier lines set.
    HeadReader head;
    for (const auto line : c.lines) head.read(line);
    EXPECT_EQ(head.status(), c.status) << c.what;
    EXPECT_EQ(head.complete(), c.complete) << c.what;
    for (const auto& [name, value] : c.fields) EXPECT_EQ(head.field(name), value) << c.what << ": " << name;
  }
}

}  // namespace
}  // namespace varno::net
