/*
 * Checks the JSON writer by comparing its output with exact text, and its floats by reading them
 * back. Most tests call to_json on one value; Point shows how a type joins in, through a
 * write_json overload that to_json also uses for list elements. Two tests drive a Writer directly,
 * to check the commas and the indented form it adds to the caller's string. The rest go through
 * every byte value in strings and through free values nested too deep for a recursive walk.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

namespace varno::json {
namespace {

using namespace std::chrono;

struct Point {
  std::int32_t x;
  std::optional<std::string> label;
};
// An absent label is written as null and not left out, so both members appear in each Point.
void write_json(Writer& w, const Point& p) {
  w.begin_object().member("x", p.x).member("label", p.label).end_object();
}

// Gives 10:00:00 UTC on a fixed day plus the given nanoseconds, so that the cases differ only in
// their fraction of a second.
Timestamp at(long long nanos) {
  return Timestamp(sys_days(2026y / 1 / 5) + 10h + nanoseconds(nanos));
}

struct Case {
  const char* what;
  // What to_json gave, already computed while the table is built; the loop over the cases only
  // compares.
  std::string text;
  std::string expected;
};

// Every byte value at every place of a text longer than one eight-byte step, against the escape rules
// applied one byte at a time.
TEST(Writer, EachByteIsEscapedWhereverItStands) {
  // A plain second version of the escape rules, kept byte by byte so that it shares no stepping
  // logic with the writer it checks.
  auto expected_of = [](const std::string& text) {
    std::string out = "\"";
    // The byte must be unsigned: where char is signed, 0xC3 would be negative, pass the test for c
    // < 0x20 and be escaped as a control character.
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\b') {
        out += "\\b";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\f') {
        out += "\\f";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20) {
        // The escape takes six characters and the closing NUL, so eight bytes are enough.
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  for (int byte = 0; byte < 256; ++byte) {
    // Nineteen bytes make two steps of eight and a tail of three, so each byte value stands at
    // every offset of a step and in the tail.
    for (std::size_t at = 0; at < 19; ++at) {
      std::string text(19, 'a');
      text[at] = static_cast<char>(byte);
      // Nine places on is the next step, one offset further: a byte at 0 is repeated at 9, and one
      // at 9 falls in the tail at 18. From 10 on there is no room for a second.
      if (at + 9 < text.size()) text[at + 9] = static_cast<char>(byte);  // a second one a step later
      ASSERT_EQ(to_json(text), expected_of(text)) << "byte " << byte << " at " << at;
    }
  }
}

TEST(Writer, ValuesAsExactText) {
  // Floats use the shortest digits for their own width: 0.95f widened to double would print as
  // 0.949999988079071. The cases fix both ends of the plain form, with 1e20 and 1e-6 in full but
  // 1e21 and 1e-7 with an exponent. NaN and infinity become null, as JSON has no number for them.
  // The time cases show fractions of three, six or nine digits, so 100 ns precision is padded to
  // nine.
  const Case cases[] = {
      {"f32 0.7", to_json(0.7f), "0.7"},
      {"f32 0.95 is not widened", to_json(0.95f), "0.95"},
      {"f32 0.1", to_json(0.1f), "0.1"},
      {"integral float keeps .0", to_json(2.0f), "2.0"},
      {"1e21 in exponent form", to_json(1e21), "1e21"},
      {"1e20 in full", to_json(1e20), "100000000000000000000.0"},
      {"1e-7 in exponent form", to_json(1e-7), "1e-7"},
      {"1e-6 in full", to_json(1e-6), "0.000001"},
      {"0.00012", to_json(0.00012), "0.00012"},
      {"1.5e300", to_json(1.5e300), "1.5e300"},
      {"1.5e-300", to_json(1.5e-300), "1.5e-300"},
      {"123456.789", to_json(123456.789), "123456.789"},
      {"shortest double", to_json(0.1 + 0.2), "0.30000000000000004"},
      {"smallest double", to_json(5e-324), "5e-324"},
      {"largest double", to_json(std::numeric_limits<double>::max()), "1.7976931348623157e308"},
      {"zero", to_json(0.0), "0.0"},
      {"negative zero", to_json(-0.0), "-0.0"},
      {"negative", to_json(-2.5f), "-2.5"},
      {"f32 NaN", to_json(std::numeric_limits<float>::quiet_NaN()), "null"},
      {"f64 infinity", to_json(-std::numeric_limits<double>::infinity()), "null"},
      {"u64 max", to_json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"i64 min", to_json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"i32 -1", to_json(std::int32_t{-1}), "-1"},
      {"u8 is a number", to_json(std::uint8_t{255}), "255"},
      {"bool", to_json(false), "false"},
      {"escapes", to_json(std::string("q\"b\\n\nesc\x1b tab\t bs\b ff\f cr\r one\x01")),
       R"("q\"b\\n\nesc\u001b tab\t bs\b ff\f cr\r one\u0001")"},
      {"slash, DEL and non-ASCII unescaped", to_json(std::string_view("/\x7f\xc3\xa9")), "\"/\x7f\xc3\xa9\""},
      {"C string", to_json("x"), R"("x")"},
      {"time without fraction", to_json(at(0)), R"("2026-01-05T10:00:00Z")"},
      {"time in milliseconds", to_json(at(250'000'000)), R"("2026-01-05T10:00:00.250Z")"},
      {"time in microseconds", to_json(at(123'456'000)), R"("2026-01-05T10:00:00.123456Z")"},
      {"time in 100 ns", to_json(at(123'456'700)), R"("2026-01-05T10:00:00.123456700Z")"},
      {"absent optional", to_json(std::optional<int>()), "null"},
      {"list of records", to_json(std::vector<Point>{{1, "a"}, {-2, std::nullopt}}),
       R"([{"x":1,"label":"a"},{"x":-2,"label":null}])"},
      {"empty list", to_json(std::vector<std::string>{}), "[]"},
      {"bool list", to_json(std::vector<bool>{true, false}), "[true,false]"},
      {"free object keys sorted at every depth",
       to_json(nlohmann::json{{"source", "x"}, {"revision", 2}, {"discovering", {{"z", 1}, {"a", nullptr}}}}),
       R"({"discovering":{"a":null,"z":1},"revision":2,"source":"x"})"},
      {"free keys in byte order", to_json(nlohmann::json{{"\xc3\xa9", 1}, {"z", 2}, {"Z", 3}}),
       "{\"Z\":3,\"z\":2,\"\xc3\xa9\":1}"},
      {"free numbers", to_json(nlohmann::json::parse(R"([18446744073709551615,-3,0.95,1e21])")),
       "[18446744073709551615,-3,0.95,1e21]"},
      {"free null", to_json(nlohmann::json()), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected) << c.what;
}

TEST(Writer, CommasAcrossNestedContainersAndRaw) {
  std::string out = "prefix:";
  // The writer appends, so the prefix must survive. The text is compared while the writer still
  // exists, which means that it is complete once the last container is closed.
  Writer w(out);
  w.begin_object()
      .key("a")
      .begin_array()
      .integer(1)
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .raw(R"({"k":true})")
      .end_array()
      .member("b", std::vector<int>{1, 2})
      .key("c")
      .begin_object()
      .member("d", 1.5)
      .end_object()
      .end_object();
  EXPECT_EQ(out, R"(prefix:{"a":[1,{},[],{"k":true}],"b":[1,2],"c":{"d":1.5}})");
}

TEST(Writer, PrettyForm) {
  std::string out;
  // The second argument is the indent for one level: list elements at depth three get six spaces.
  // Empty lists stay on one line, and no newline follows the last brace.
  Writer w(out, "  ");
  w.begin_object()
      .member("n", 1u)
      .member("empty", std::vector<int>{})
      .key("inner")
      .begin_object()
      .member("list", std::vector<std::string>{"a", "b"})
      .member("none", std::optional<bool>())
      .end_object()
      .end_object();
  EXPECT_EQ(out,
            "{\n"
            "  \"n\": 1,\n"
            "  \"empty\": [],\n"
            "  \"inner\": {\n"
            "    \"list\": [\n"
            "      \"a\",\n"
            "      \"b\"\n"
            "    ],\n"
            "    \"none\": null\n"
            "  }\n"
            "}");
}

// A free value is walked without recursion: values 100,000 levels deep (nlohmann parses and destroys
// them without recursing) are written whole.
TEST(Writer, FreeValuesOfAnyDepth) {
  // Repeats whole pieces of text, so one round may open more than one level: {"k":[ opens two.
  auto nest = [](std::string_view open, std::string_view inner, std::string_view close, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += open;
    out += inner;
    for (std::size_t i = 0; i < n; ++i) out += close;
    return out;
  };
  // In the last case "b" follows the nested "a", so the walk must come back to every object after
  // its child ends. Two rounds of it give {"a":{"a":null,"b":0},"b":0}.
  const std::pair<std::string, std::string> cases[] = {
      {nest("[", "", "]", 100000), nest("[", "", "]", 100000)},
      {nest("{\"k\":[", "1", "]}", 100000), nest("{\"k\":[", "1", "]}", 100000)},
      // Keys in byte order at every depth: the nested "a" before "b".
      {nest("{\"b\":0,\"a\":", "null", "}", 100000), nest("{\"a\":", "null", ",\"b\":0}", 100000)},
  };
  // EXPECT_TRUE on the comparison keeps texts of several hundred thousand bytes out of a failure
  // message.
  for (const auto& [text, want] : cases) EXPECT_TRUE(to_json(nlohmann::json::parse(text)) == want);
}

TEST(Writer, FloatsReadBackExactly) {
  // The shortest text must read back as the same value of its width.
  for (float f : {0.7f, 1.0f / 3.0f, 3.4028235e38f, 1.17549435e-38f, 1e-45f, 16777217.0f, 0.3f}) {
    std::string s = to_json(f);
    // Read with strtof, not strtod, so the text is rounded once, straight to float width. The
    // comparison is exact, with no tolerance.
    EXPECT_EQ(std::strtof(s.c_str(), nullptr), f) << s;
  }
  // The literal 9007199254740993 is 2^53 + 1, which a double cannot hold; d is already
  // 9007199254740992, and that value must come back.
  for (double d : {1.0 / 3.0, 2.2250738585072014e-308, 9007199254740993.0, 1e22, 123e-20}) {
    std::string s = to_json(d);
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), d) << s;
  }
}

}  // namespace
}  // namespace varno::json
