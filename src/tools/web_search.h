// The search tool: the query goes to a plain-HTML web-search page (VARNO_SEARCH_URL, for tests a local
// server), the result blocks are picked out of the page and at most five come back as text. Every
// request writes one "tool:search" network-log row. Any thread; nothing shared but the database.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool_context.h"

namespace varno {

struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;
};

// The search page's address: $VARNO_SEARCH_URL when set, else the public page.
std::string search_page_url();

// Result entries of a results page, in page order.
std::vector<SearchResult> parse_search_results(std::string_view page);

// Form decoding of a redirect parameter: %XX to a byte, + to a space, the rest copied; lossy UTF-8.
std::string form_decode(std::string_view text);

boost::asio::awaitable<ToolResult> web_search(std::string query, const ToolContext& ctx);

}  // namespace varno
