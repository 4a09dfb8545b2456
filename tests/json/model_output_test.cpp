// What the inference server writes for the model, read without losing the words around a piece that
// nlohmann refuses.
#include "json/model_output.h"

#include <gtest/gtest.h>

#include "json/reader.h"

namespace varno::json {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

TEST(ModelOutput, LoneSurrogatesReadAsReplacementsAndTheRestIsKept) {
  struct Case {
    std::string json;      // a JSON string
    std::string expected;  // its value
  } cases[] = {
      {R"("A\ud800C")", "A" + kReplacement + "C"},
      {R"("A\udfffC")", "A" + kReplacement + "C"},
      {R"("\ud800")", kReplacement},
      {R"("\uDBFF\u0041")", kReplacement + "A"},  // a high one before an escape that is no low one
      {R"("\ud800\ud800\udc00")", kReplacement + "\xF0\x90\x80\x80"},
      {R"("\udc00\ud800")", kReplacement + kReplacement},
      {R"("\ud800x\udc00")", kReplacement + "x" + kReplacement},
      {R"("\ud800\\udc00")", kReplacement + "\\udc00"},  // an escaped backslash, then text
      // Left as they are: pairs, other escapes, the text of an escape after an escaped backslash.
      {R"("\ud83d\ude00 \u00e9 \"\n\\ud800")", "\xF0\x9F\x98\x80 \xC3\xA9 \"\n\\ud800"},
  };
  for (const auto& c : cases) {
    const nlohmann::json v = parse_model_output(R"({"content":)" + c.json + "}");
    ASSERT_FALSE(v.is_discarded()) << c.json;
    EXPECT_EQ(v["content"], c.expected) << c.json;
    EXPECT_EQ(parse_model_output(c.json, Nesting::kAny), c.expected) << c.json;
  }
  // Nothing to mend: no copy is made.
  EXPECT_FALSE(mend_lone_surrogates(R"({"a":"\ud83d\ude00\n"})"));
  EXPECT_EQ(*mend_lone_surrogates(R"(["\ud800","\uDC00x"])"), R"(["\ufffd","\ufffdx"])");
}

TEST(ModelOutput, BytesThatAreNotUtf8AndDepth) {
  EXPECT_EQ(parse_model_output("[\"a\xFF"
                               "b\"]"),
            nlohmann::json::array({"a" + kReplacement + "b"}));
  EXPECT_TRUE(parse_model_output(R"({"a":)").is_discarded());
  EXPECT_TRUE(parse_model_output(R"("\u12")").is_discarded());
  const std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse_model_output(deep).is_discarded());
  EXPECT_FALSE(parse_model_output(deep, Nesting::kAny).is_discarded());
}

}  // namespace
}  // namespace varno::json
