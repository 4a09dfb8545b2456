/*
 * Tests how a raw query string becomes decoded key-value pairs and then numbers of a fixed width,
 * with the exact text of the refusals. Tables of inputs run through parse_query; joined flattens
 * the pairs, and outcome turns a result or a refusal into one string, so both kinds of row compare
 * the same way.
 */
#include "http/query.h"

#include <gtest/gtest.h>

#include "http/message.h"

namespace varno::http {
namespace {

// The brackets keep order and empty values visible: "flag&x=" gives [flag=][x=].
std::string joined(const Query& q) {
  std::string out;
  for (const auto& p : q.params()) out += "[" + p.key + "=" + p.value + "]";
  return out;
}

// What `fn` returns, or the detail of its refusal after the fixed prefix.
template <typename Fn>
std::string outcome(Fn&& fn) {
  try {
    return fn();
  } catch (const Rejection& r) {
    EXPECT_EQ(r.status(), 400u);
    // Status and prefix are checked here, so the tables hold just the text after them.
    std::string text = r.what(), prefix = std::string(kBadQueryString) + ": ";
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    return text.substr(prefix.size());
  }
}

// A pair splits at its first =, so k=a=b keeps a=b as its value. %2B gives a plus while a bare +
// gives a space, and empty pieces between & are skipped.
TEST(ParseQuery, DecodesPairsInOrder) {
  struct Case {
    const char* query;
    const char* pairs;
  } cases[] = {
      {"", ""},
      {"ctx=4096&kvTypeBytes=2", "[ctx=4096][kvTypeBytes=2]"},
      {"b=2&a=1", "[b=2][a=1]"},
      {"q=two%20words+and%2Bplus", "[q=two words and+plus]"},
      {"caf%C3%A9=%E2%9C%93", "[café=✓]"},
      {"&&a=1&", "[a=1]"},
      {"flag&x=", "[flag=][x=]"},
      {"k=a=b", "[k=a=b]"},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(parse_query(c.query)), c.pairs) << c.query;
}

// The detail quotes the whole key or value still encoded: 1%4, not just %4. A key without = counts
// as a repeat too.
TEST(ParseQuery, RefusesBadEncodingAndRepeatedKeys) {
  struct Case {
    const char* query;
    const char* detail;
  } cases[] = {
      {"a=%zz", "invalid percent-encoding in `%zz`"}, {"a=1%4", "invalid percent-encoding in `1%4`"},
      {"%FF=1", "invalid percent-encoding in `%FF`"},  // decodes, but not to UTF-8
      {"ctx=1&ctx=2", "duplicate field `ctx`"},       {"a=1&b=2&a", "duplicate field `a`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome([&] { return joined(parse_query(c.query)); }), c.detail) << c.query;
}

// Digits that exceed the width are out of range; other text is not a number. n= is present but
// empty, so it is refused, not absent, and n=+1 fails because + decodes to a space.
TEST(QueryNumbers, ReadTheirWidthAndRefuseTheRest) {
  struct Case {
    const char* query;
    char width;          // '1' u8, '4' u32, '8' u64
    const char* result;  // the number, "absent", or the refusal's detail
  } cases[] = {
      {"", '4', "absent"},
      {"n=0", '1', "0"},
      {"n=255", '1', "255"},
      {"n=256", '1', "field `n`: `256` is out of range for u8"},
      {"n=4294967295", '4', "4294967295"},
      {"n=4294967296", '4', "field `n`: `4294967296` is out of range for u32"},
      {"n=18446744073709551615", '8', "18446744073709551615"},
      {"n=18446744073709551616", '8', "field `n`: `18446744073709551616` is out of range for u64"},
      {"n=007", '4', "7"},
      {"n=", '4', "field `n`: `` is not a number of type u32"},
      {"n=-1", '4', "field `n`: `-1` is not a number of type u32"},
      {"n=1.5", '8', "field `n`: `1.5` is not a number of type u64"},
      {"n=+1", '4', "field `n`: ` 1` is not a number of type u32"},
      {"n=12a", '1', "field `n`: `12a` is not a number of type u8"},
  };
  for (const auto& c : cases) {
    // Parsed outside outcome, so the refusals in the table must come from the getters.
    Query q = parse_query(c.query);
    std::string got = outcome([&] {
      std::optional<std::uint64_t> v;
      if (c.width == '1') v = q.get_u8("n");
      if (c.width == '4') v = q.get_u32("n");
      if (c.width == '8') v = q.get_u64("n");
      return v ? std::to_string(*v) : std::string("absent");
    });
    EXPECT_EQ(got, c.result) << c.query;
  }
}

}  // namespace
}  // namespace varno::http
