/*
 * Checks the JSON reader with good and bad texts, both as typed records and as free nlohmann
 * values. Doc holds Flags and a list of Items, and the json_record overloads give parse its member
 * names and their order, so one description serves both the object form and the array form. Good
 * texts are compared member by member. Bad ones go through fault_of, which turns the thrown
 * ReadError into a line of kind, path, message and position that must match exactly. The later
 * tests cover the nesting limit, nlohmann's own parse behind a depth check, and the edges of the
 * number types.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <limits>

namespace varno::json {
namespace {

using namespace std::chrono;

// A small document shaped like the catalog: nested records, lists of records and of strings, u64, f64,
// optional members, defaulted flags and a date-time.
struct Flags {
  // Both flags are registered as defaulted, so a text may leave them out: [true] sets tools and
  // keeps vision false, and [] keeps both initial values. A null in place of the whole record is
  // still refused.
  bool tools = false;
  bool vision = false;
};
struct Item {
  std::string label;
  std::uint64_t bytes = 0;
  // Registered as nullable: the object form may omit it, but the array form must still fill its
  // place. So ["a",1,null] counts as three of four elements and is refused.
  std::optional<std::uint32_t> width;
  std::vector<std::string> args;
};
struct Doc {
  std::uint32_t version = 0;
  Timestamp made;
  double score = 0;
  Flags flags;
  std::vector<Item> items;
  std::optional<std::string> note;
};

// The static is built on the first call and outlives the returned reference. The argument is
// unnamed because its type alone selects the overload.
const Record<Flags>& json_record(Type<Flags>) {
  static const Record<Flags> r{"Flags",
                               {defaulted<&Flags::tools>("tools"), defaulted<&Flags::vision>("vision")}};
  return r;
}
// The order of this list gives the places in the array form: ["Q8",1,7,[]] reads as label, bytes,
// width, args. Moving an entry changes what such texts mean and which index a fault path shows.
const Record<Item>& json_record(Type<Item>) {
  static const Record<Item> r{"Item",
                              {required<&Item::label>("label"), required<&Item::bytes>("bytes"),
                               nullable<&Item::width>("width"), required<&Item::args>("args")}};
  return r;
}
const Record<Doc>& json_record(Type<Doc>) {
  static const Record<Doc> r{
      "Doc",
      {required<&Doc::version>("version"), required<&Doc::made>("made"), required<&Doc::score>("score"),
       required<&Doc::flags>("flags"), required<&Doc::items>("items"), nullable<&Doc::note>("note")}};
  return r;
}

// Reads the text for its fault alone and drops the value. A ReadError becomes its kind, then its
// message; a text that reads gives "ok". Another exception type is not caught here and fails the
// calling test.
std::string fault_of(std::string_view text, bool typed) {
  try {
    if (typed) {
      parse<Doc>(text);
    } else {
      parse_value(text);
    }
  } catch (const ReadError& e) {
    return std::string(e.kind() == ReadError::Kind::syntax ? "syntax: " : "data: ") + e.what();
  }
  return "ok";
}

TEST(Reader, ReadsNestedRecordsInEitherForm) {
  // Members come in another order than in the record, the second item and the flags use the array
  // form, and the unknown member "extra" is skipped with its nested lists.
  Doc d = parse<Doc>(
      "{\r\n\"items\":[{\"label\":\"Q4\",\"bytes\":18446744073709551615,\"args\":[\"-c\","
      "\"\\u00e9\\ud83d\\ude00\"]},"
      "[\"Q8\",1,7,[]]],\"flags\":[true],\"score\":-1.25e-3,\"made\":\"2026-01-05T12:00:00.5+02:00\","
      "\"version\":1,\"extra\":{\"deep\":[[[{}]]]}}\n");
  EXPECT_EQ(d.version, 1u);
  // The offset is taken off: 12:00:00.5 at +02:00 is 10:00:00.5 UTC.
  EXPECT_EQ(d.made, Timestamp(sys_days(2026y / 1 / 5) + 10h + 500ms));
  EXPECT_DOUBLE_EQ(d.score, -0.00125);
  EXPECT_TRUE(d.flags.tools);
  EXPECT_FALSE(d.flags.vision);
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(d.items[0].bytes, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(d.items[0].width, std::nullopt);
  // The escape for U+00E9 becomes two UTF-8 bytes, and the surrogate pair joins into one code
  // point of four bytes.
  EXPECT_EQ(d.items[0].args, (std::vector<std::string>{"-c", "\xc3\xa9\xf0\x9f\x98\x80"}));
  EXPECT_EQ(d.items[1].label, "Q8");
  EXPECT_EQ(d.items[1].width, 7u);
  EXPECT_FALSE(d.note.has_value());

  // The whole document in array form, its six places in the order of the Doc record. The integer 0
  // is accepted for the f64 score, though 1.0 is refused for a u32.
  Doc a = parse<Doc>(R"([1,"1970-01-01T00:00:00Z",0,[],[],"n"])");
  EXPECT_EQ(a.note, "n");
  EXPECT_FALSE(a.flags.tools);
}

struct FaultCase {
  const char* text;
  // Chooses parse<Doc> when true and parse_value when false. The same slip can differ in kind: a
  // repeated key is a syntax fault in a free value and a data fault in a record.
  bool typed;
  const char* expected;
};

TEST(Reader, FaultsWithPathAndPosition) {
  // Columns count bytes from 1 and start again after a newline; at the end of the text the column
  // is that of the last byte read, so an empty text gives 0. In {"version":-1} the number fills
  // columns 12 and 13, and the fault is put at 13. Paths join object members with a dot and show
  // array places as indices: items[0].bytes in one form, items[0][3][0] in the other.
  const FaultCase cases[] = {
      // Syntax, free values.
      {"", false, "syntax: EOF while parsing a value at line 1 column 0"},
      {"  \n ", false, "syntax: EOF while parsing a value at line 2 column 1"},
      {"{}{}", false, "syntax: trailing characters at line 1 column 3"},
      {"[1 2]", false, "syntax: expected `,` or `]` at line 1 column 4"},
      {"[1,]", false, "syntax: trailing comma at line 1 column 4"},
      {"{\"a\":1,}", false, "syntax: trailing comma at line 1 column 8"},
      {"{\"a\" 1}", false, "syntax: expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\"}", false, "syntax: expected `,` or `}` at line 1 column 8"},
      {"{1:2}", false, "syntax: key must be a string at line 1 column 2"},
      {"[", false, "syntax: EOF while parsing a list at line 1 column 1"},
      {"[1,", false, "syntax: EOF while parsing a value at line 1 column 3"},
      {"{\"a\"", false, "syntax: EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1", false, "syntax: EOF while parsing an object at line 1 column 6"},
      {"\"ab", false, "syntax: EOF while parsing a string at line 1 column 3"},
      {"tru", false, "syntax: EOF while parsing a value at line 1 column 3"},
      {"trux", false, "syntax: expected ident at line 1 column 4"},
      {"x", false, "syntax: expected value at line 1 column 1"},
      {"01", false, "syntax: invalid number at line 1 column 2"},
      {"-", false, "syntax: EOF while parsing a value at line 1 column 1"},
      {"1.e5", false, "syntax: invalid number at line 1 column 3"},
      {"1e400", false, "syntax: number out of range at line 1 column 5"},
      {"\"a\\x\"", false, "syntax: invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", false, "syntax: invalid escape at line 1 column 6"},
      {"\"\\ud800x\"", false, "syntax: lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\tb\"", false,
       "syntax: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xc3\x28\"", false, "syntax: invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", false, "syntax: invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", false, "syntax: invalid unicode code point at line 1 column 2"},
      {"{\"a\":1,\"a\":2}", false, "syntax: duplicate field `a` at line 1 column 10"},
      // Typed.
      {"null", true, "data: invalid type: null, expected struct Doc at line 1 column 4"},
      {"\"x\\n\"", true, "data: invalid type: string \"x\\n\", expected struct Doc at line 1 column 5"},
      {"{}", true, "data: missing field `version` at line 1 column 2"},
      {"{\"version\":1,\"version\":1}", true, "data: duplicate field `version` at line 1 column 22"},
      {"{\"version\":-1}", true,
       "data: version: invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {"{\"version\":4294967296}", true,
       "data: version: invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"{\"version\":1.0}", true,
       "data: version: invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {"{\"version\":1e2}", true,
       "data: version: invalid type: floating point `100.0`, expected u32 at line 1 column 14"},
      {"{\"version\":true}", true,
       "data: version: invalid type: boolean `true`, expected u32 at line 1 column 15"},
      {"{\"version\":[]}", true, "data: version: invalid type: sequence, expected u32 at line 1 column 11"},
      {"{\"made\":5}", true,
       "data: made: invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 "
       "column 9"},
      {"{\"made\":\"noon\"}", true,
       "data: made: invalid value: string \"noon\", expected an RFC 3339 formatted date and time string at "
       "line 1 "
       "column 14"},
      {"{\"flags\":null}", true,
       "data: flags: invalid type: null, expected struct Flags at line 1 column 13"},
      {"{\"flags\":[true,false,true]}", true, "syntax: flags: trailing characters at line 1 column 22"},
      {"{\"flags\":[true,false,]}", true, "syntax: flags: trailing comma at line 1 column 22"},
      {"{\"items\":{}}", true, "data: items: invalid type: map, expected a sequence at line 1 column 9"},
      {"{\"items\":[{\"label\":\"a\",\"bytes\":1.5e9}]}", true,
       "data: items[0].bytes: invalid type: floating point `1500000000.0`, expected u64 at line 1 column 36"},
      {"{\"items\":[[\"a\",1,null]]}", true,
       "data: items[0]: invalid length 3, expected struct Item with 4 elements at line 1 column 22"},
      {"{\"items\":[[\"a\",1,null,[5]]]}", true,
       "data: items[0][3][0]: invalid type: integer `5`, expected a string at line 1 column 24"},
      {"[1,\"1970-01-01T00:00:00Z\",0,[],[]]", true,
       "data: invalid length 5, expected struct Doc with 6 elements at line 1 column 34"},
      {"{\"version\":1,\n \"x\":[1,}", true, "syntax: x: expected value at line 2 column 9"},
  };
  // EXPECT rather than ASSERT, so one wrong message does not hide the cases after it.
  for (const FaultCase& c : cases) EXPECT_EQ(fault_of(c.text, c.typed), c.expected) << c.text;
}

TEST(Reader, NestingLimitAndSkipping) {
  // 127 levels read as a free value; the 128th opening bracket is refused.
  EXPECT_EQ(fault_of(std::string(127, '[') + std::string(127, ']'), false), "ok");
  EXPECT_EQ(fault_of(std::string(128, '[') + std::string(128, ']'), false),
            "syntax: recursion limit exceeded at line 1 column 128");
  // The object is itself a level, so the 127th bracket opens level 128. Five bytes stand before
  // the brackets, which puts the fault at column 5 + 127 = 132.
  EXPECT_EQ(fault_of("{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}", false),
            "syntax: recursion limit exceeded at line 1 column 132");
  // 100,000 levels: refused at the 128th bracket, as a free value and inside a record.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(fault_of(deep, false), "syntax: recursion limit exceeded at line 1 column 128");
  // A skipped value may nest deeper, and is still checked.
  EXPECT_EQ(fault_of(R"([1,"1970-01-01T00:00:00Z",0,{"skip":)" + deep + "},[],null]", true), "ok");
  // Skipping still finds the trailing comma, but the path stops at the skipped member: it says
  // skip, not skip[0]. The syntax fault is met before the missing required members could be
  // reported.
  EXPECT_EQ(fault_of(R"({"skip":[{"a":1,}]})", true), "syntax: skip: trailing comma at line 1 column 17");
}

// nlohmann's own parse for outside documents: the same value for text nested up to 127 levels, a
// discarded one beyond (brackets inside strings do not count; nothing after a NUL byte is read).
TEST(Reader, ForeignDocumentsAreBoundedInDepth) {
  // Gives a balanced text exactly n levels deep.
  auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    std::string text;
    bool shallow;  // what the bracket count says
    // Needs shallow to be true as well, but does not follow from it: {bad passes the bracket count
    // and then fails to parse.
    bool read;     // whether a value comes out
  };
  // An enclosing object uses up one level, so 126 brackets inside it are read and 127 are not. The
  // escaped quote must not end its string, or the brace after it would be counted. The text with a
  // NUL byte is built with an explicit length, since a plain C string would stop there.
  const Case cases[] = {
      {R"({"b":{"y":1,"y":2},"a":[1.5,-0,18446744073709551616]})", true, true},
      {nest(127), true, true},
      {nest(128), false, false},
      {nest(100000), false, false},
      {std::string(100000, '['), false, false},
      {"{\"k\":" + nest(126) + "}", true, true},
      {"{\"k\":" + nest(127) + "}", false, false},
      {"[\"" + std::string(100000, '[') + "\\\"{\"]", true, true},
      {std::string("[1]\0", 4) + std::string(100000, '['), true, true},
      {"", true, false},
      {"{bad", true, false},
  };
  for (const Case& c : cases) {
    const nlohmann::json v = parse_foreign(c.text);
    EXPECT_EQ(nests_within_limit(c.text), c.shallow) << c.text.substr(0, 40);
    if (c.read) {
      // Compared with a direct nlohmann parse, which would throw on the malformed texts and so
      // runs only for those that read. EXPECT_TRUE keeps huge values out of a failure message, as
      // substr does for the texts.
      EXPECT_TRUE(v == nlohmann::json::parse(c.text)) << c.text.substr(0, 40);
    } else {
      EXPECT_TRUE(v.is_discarded()) << c.text.substr(0, 40);
    }
  }
}

// Integers keep full 64-bit precision at both ends of the range; only beyond it does a number
// become floating point.
TEST(Reader, FreeValues) {
  nlohmann::json v = parse_value(
      R"( {"b":[true,null,-9223372036854775808,18446744073709551615,18446744073709551616,0.5,"\/"],"a":{}} )");
  EXPECT_EQ(v["b"][2].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(v["b"][3].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  // 18446744073709551616 is one more than the largest u64, so it falls back to a double instead of
  // wrapping to 0 or being refused.
  EXPECT_TRUE(v["b"][4].is_number_float());
  EXPECT_EQ(v["b"][6], "/");
  EXPECT_TRUE(v["a"].is_object());
  // A number too small for a double reads as zero, while one too large, such as 1e400, is a fault.
  EXPECT_EQ(parse_value("1e-400").get<double>(), 0.0);
}

}  // namespace
}  // namespace varno::json
