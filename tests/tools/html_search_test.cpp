/*
 * Compares the plain text that html_to_text makes of small fragments, and what
 * parse_search_results and form_decode take out of a search page. The expected strings are exact,
 * odd inputs included, so a change in how tags, entities or spaces are treated shows up as a
 * different string.
 */
#include <gtest/gtest.h>

#include "tools/html_to_text.h"
#include "tools/web_search.h"

namespace varno {
namespace {

TEST(HtmlToText, StripsTagsScriptsAndEntities) {
  // Tags vanish without a gap, while a whole script or style block leaves a space. Only lower-case
  // names open a block, so the upper-case one keeps its x. The ampersand entity is decoded before
  // the less-than one, so a doubly escaped sign comes out plain.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {" \n\t ", ""},
      {"<p>Hello</p><p>World</p>", "HelloWorld"},
      {"<p>Hello</p> <p>World</p>", "Hello World"},
      {"a<script>x</script>b", "a b"},
      {"a<style>x{}</style>b<script>y</script>c", "a b c"},
      {"a<SCRIPT>x</SCRIPT>b", "axb"},
      {"</script>a<script>x</script>", "ax"},
      {"a<scripted>x</script>b", "a b"},
      {"5 &lt; 6 &amp;&amp; 7 &gt; 2", "5 < 6 && 7 > 2"},
      {"&amp;lt;", "<"},
      {"&quot;q&quot; &#x27;s&#x27; a&nbsp;b &#39; &eacute;", "\"q\" 's' a b &#39; &eacute;"},
      {"a<b", "a"},
      {"x > y", "x y"},
      {"one\u2003\u2003two\r\nthree", "one two three"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(html_to_text(in), want) << in;
}

// Blocks are removed in one pass: many blocks, blocks opened inside blocks and stray closings give what
// removing the first block again and again gives.
TEST(HtmlToText, ManyAndNestedBlocks) {
  auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // A block ends at the first closing tag, so in the first row the y survives and the second
  // closing is dropped as a stray tag.
  const std::pair<std::string, std::string> cases[] = {
      {"a<script><script>x</script>y</script>b", "a yb"},
      {"<style>s</style></script><script>x</script>", "x"},
      {"a</style><style>x</style>b<style>c", "axbc"},
      {"1<script>2</script>3<script>4</script>5<style>6</style>7", "1 3 5 7"},
      {repeat("w<script>x</script>", 100000) + "end", repeat("w ", 100000) + "end"},
      {repeat("<script>", 100000) + repeat("</script>", 100000), ""},
      {repeat("<style>", 50000) + "x", "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(html_to_text(in), want) << in.substr(0, 60);
}

TEST(SearchParse, PicksTitleLinkAndSnippet) {
  // Text before the first result block is passed over, and a block with an empty title gives
  // nothing, so four blocks make three results.
  std::string page =
      "<html>head result__a ignored"
      "<div class=\"result__body\"><a class=\"result__a\" "
      "href=\"//duck.example/l/?uddg=a%20b%2Bc+d&amp;rut=1\">"
      "<b>First</b> &amp; one</a><a class=\"result__snippet\" href=\"x\">Snip <b>one</b></a></div>"
      "<div class=\"result__body\"><a class=\"result__a\" href=\"//host/path\">Second</a></div>"
      "<div class=\"result__body\"><a class=\"result__a\" href=\"https://plain.example/\"><b></b></a></div>"
      "<div class=\"result__body\"><a class=\"result__a\" href=\"/l/?uddg=%zz%41%C3%A9%4\">Third</a>"
      "<a class=\"result__snippet\">tail</a></div>";
  auto results = parse_search_results(page);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].title, "First & one");
  // The uddg value ends at the ampersand before rut; %20 and + become spaces, %2B a plus.
  EXPECT_EQ(results[0].url, "a b+c d");
  EXPECT_EQ(results[0].snippet, "Snip one");
  EXPECT_EQ(results[1].url, "https://host/path");
  EXPECT_EQ(results[1].snippet, "");
  EXPECT_EQ(results[2].title, "Third");
  EXPECT_EQ(results[2].url, "%zzA\u00e9%4");
}

TEST(SearchParse, FormDecodeKeepsStrayPercents) {
  EXPECT_EQ(form_decode("%41%c3%a9+x"), "A\u00e9 x");
  EXPECT_EQ(form_decode("%\u00e9%"), "%\u00e9%");
  // A lone 0xff byte is not valid UTF-8, so it turns into the replacement character.
  EXPECT_EQ(form_decode("%ff"), "\ufffd");
}

}  // namespace
}  // namespace varno
