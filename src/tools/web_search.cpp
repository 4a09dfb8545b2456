/*
 * Sends a query to a search page, cuts the returned HTML into results by plain substring search,
 * and formats the first five as text. The request goes through `run_blocking` because `web_get`
 * blocks. Each way the request can end has its own network-log call, made before any parsing. The
 * parser leans on the page's class names, so markup without them gives "(no results)" rather than
 * a failure.
 */
#include "tools/web_search.h"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>

#include "base/runtime.h"
#include "base/utf8.h"
#include "db/net_log.h"
#include "tools/html_to_text.h"
#include "tools/text_util.h"
#include "tools/web_client.h"

namespace varno {
namespace {

constexpr const char* kPurpose = "tool:search";

// The search for `b` starts after `a`, so an earlier `b` is ignored: "]x[ab]" with "[" and "]"
// gives "ab". The view points into `s`, which must outlive it.
std::optional<std::string_view> between(std::string_view s, std::string_view a, std::string_view b) {
  size_t start = s.find(a);
  if (start == std::string_view::npos) return std::nullopt;
  start += a.size();
  size_t end = s.find(b, start);
  if (end == std::string_view::npos) return std::nullopt;
  return s.substr(start, end - start);
}

// The piece starts inside an opening tag, just past the class name, so what comes before the first
// `>` is leftover attributes.
std::optional<std::string> after_first_gt(std::optional<std::string_view> piece) {
  if (!piece) return std::nullopt;
  size_t gt = piece->find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  return html_to_text(piece->substr(gt + 1));
}

std::string form_encode(std::string_view text) {
  std::string out;
  // Unsigned, since `isalnum` is undefined for most negative values and the hex form needs 0 to
  // 255. "a b&c" becomes "a+b%26c".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Owns its URL, so the job needs nothing from the coroutine's frame while it runs.
struct SearchJob {
  std::string url;
  WebResponse operator()() const {
    WebRequest request;
    request.url = url;
    request.follow_redirects = true;
    return web_get(request);
  }
};

}  // namespace

std::string form_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A `%` without two hex digits after it is kept, so "100%" stays unchanged. The bounds test
    // must come before the two reads.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  // Repaired only at the end, as one character may span several escapes: "%C3%A9" is two bytes but
  // one letter.
  return to_valid_utf8(out);
}

std::string search_page_url() {
  const char* env = std::getenv("VARNO_SEARCH_URL");
  if (env && *env) return env;
  return "https://html.duckduckgo.com/html/";
}

std::vector<SearchResult> parse_search_results(std::string_view page) {
  std::vector<SearchResult> results;
  constexpr std::string_view kMark = "result__body";
  size_t at = page.find(kMark);
  while (at != std::string_view::npos) {
    size_t start = at + kMark.size();
    size_t next = page.find(kMark, start);
    std::string_view block =
        page.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    // Advanced before parsing, so a block that lacks a title or link cannot stall the loop.
    at = next;

    std::optional<std::string> title = after_first_gt(between(block, "result__a", "</a>"));
    std::optional<std::string> link;
    // With the quote, the class name must end its attribute; `href` is then looked for in the rest
    // of the same tag.
    if (auto tag = between(block, "result__a\"", ">")) {
      if (auto raw = between(*tag, "href=\"", "\"")) {
        size_t uddg = raw->find("uddg=");
        if (uddg != std::string_view::npos) {
          std::string_view value = raw->substr(uddg + 5);
          // Without an `&` the whole rest is kept. "uddg=a%2Fb&x=1" yields "a/b".
          value = value.substr(0, value.find('&'));
          link = form_decode(value);
        } else if (raw->starts_with("//")) {
          link = "https://" + std::string(raw->substr(2));
        } else {
          link = std::string(*raw);
        }
      }
    }
    std::string snippet = after_first_gt(between(block, "result__snippet", "</a>")).value_or("");
    // A result needs a title and a link; a missing snippet only leaves its line empty.
    if (title && link && !title->empty() && !link->empty()) {
      results.push_back({std::move(*title), std::move(*link), std::move(snippet)});
    }
  }
  return results;
}

boost::asio::awaitable<ToolResult> web_search(std::string query, const ToolContext& ctx) {
  if (!ctx.web_enabled) co_return ToolResult::failure("web tools are off for this chat");
  std::string page = search_page_url();
  // The log gets the query as given, while the request carries the encoded form.
  std::string log_url = page + "?q=" + query;
  SearchJob job{page + "?q=" + form_encode(query)};
  WebResponse resp = co_await run_blocking(std::move(job));
  if (resp.error) {
    insert_net_log(ctx.db, "GET", log_url, kPurpose, query.size(), 0, std::nullopt, resp.error);
    co_return ToolResult::failure("search failed: " + *resp.error);
  }
  auto status = static_cast<std::uint16_t>(resp.status);
  if (resp.body_error) {
    insert_net_log(ctx.db, "GET", log_url, kPurpose, query.size(), 0, status, resp.body_error);
    co_return ToolResult::failure("search failed: " + *resp.body_error);
  }
  insert_net_log(ctx.db, "GET", log_url, kPurpose, query.size(), resp.body.size(), status, std::nullopt);
  std::vector<SearchResult> results = parse_search_results(resp.body);
  if (results.empty()) co_return ToolResult::success("(no results)");
  std::string text;
  for (size_t i = 0; i < results.size() && i < 5; ++i) {
    text += fmt::format("{}. {}\n{}\n{}\n\n", i + 1, results[i].title, results[i].url, results[i].snippet);
  }
  co_return ToolResult::success(trim_unicode_end(text));
}

}  // namespace varno
