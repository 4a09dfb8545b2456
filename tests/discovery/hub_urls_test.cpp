/*
 * Checks how hub addresses are built from names that come from outside. Ordinary names must pass
 * unchanged, while characters with a meaning in an address are escaped and path segments that
 * would climb or vanish are refused.
 */
#include "discovery/hub_urls.h"

#include <gtest/gtest.h>

namespace varno {
namespace {

TEST(HubUrls, PlainNamesAreKeptAsWritten) {
  EXPECT_EQ(hub_search_url("https://hub.test", "quilmore", 20),
            "https://hub.test/api/models?author=quilmore&filter=gguf&sort=downloads&direction=-1&limit=20");
  EXPECT_EQ(hub_tree_url("https://hub.test", "a/Model-7B-GGUF"),
            "https://hub.test/api/models/a/Model-7B-GGUF/tree/main");
  // Slashes inside the file path stay separators; they are not escaped.
  EXPECT_EQ(hub_resolve_url("https://hub.test", "a/M", "sub/M-Q4_K_M.gguf"),
            "https://hub.test/a/M/resolve/main/sub/M-Q4_K_M.gguf");
}

TEST(HubUrls, OutsideNamesStayInsideTheirSegment) {
  // Unescaped, the "&limit=1" would become a query parameter of its own and "#x" would cut off the
  // rest.
  EXPECT_EQ(hub_search_url("http://h", "a&limit=1#x", 5),
            "http://h/api/models?author=a%26limit=1%23x&filter=gguf&sort=downloads&direction=-1&limit=5");
  // The percent sign itself becomes %25, so the name decodes to exactly what was listed.
  EXPECT_EQ(hub_resolve_url("http://h", "a/M", "x?y#z %.gguf"),
            "http://h/a/M/resolve/main/x%3Fy%23z%20%25.gguf");
  EXPECT_FALSE(safe_segments("a/../b"));
  EXPECT_FALSE(safe_segments("./a"));
  EXPECT_FALSE(safe_segments("a//b"));
  EXPECT_FALSE(safe_segments("/a"));
  EXPECT_FALSE(safe_segments(""));
  // Two dots within a longer segment are fine; only whole segments of "." or ".." and empty ones
  // are refused.
  EXPECT_EQ(safe_segments("a/b..c"), (std::vector<std::string>{"a", "b..c"}));
  EXPECT_THROW(hub_tree_url("http://h", "a/.."), std::exception);
}

TEST(HubUrls, BaseMustBeAnHttpAddress) {
  // "http:/path" has a single slash and therefore no host.
  for (const char* bad : {"none", "", "ftp://h", "file:///tmp", "http:/path"}) {
    EXPECT_THROW(check_hub_base_url(bad), std::exception) << bad;
  }
  EXPECT_NO_THROW(check_hub_base_url("http://127.0.0.1:1"));
  // The slash at the end of the base does not double, and its path prefix is kept.
  EXPECT_EQ(hub_tree_url("https://h/prefix/", "a/b"), "https://h/prefix/api/models/a/b/tree/main");
}

}  // namespace
}  // namespace varno
