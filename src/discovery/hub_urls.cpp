/*
 * Builds each address by appending path segments and query parameters to a parsed base, leaving
 * the percent-encoding to Boost.URL. The builders start from `parse_base`, and names that may hold
 * slashes go through `push_path`, which throws when `safe_segments` refuses them.
 */
#include "discovery/hub_urls.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/error.h"

namespace varno {
namespace {

boost::urls::url parse_base(std::string_view base) {
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->host().empty()) {
    throw Error("invalid model hub address: " + std::string(base));
  }
  boost::urls::url u(*parsed);
  // A query left on the base would come before the search parameters, and a fragment would trail
  // every built address.
  u.remove_query();
  u.remove_fragment();
  // A base of "https://host/" or "https://host" both gain segments after the host.
  auto segs = u.segments();
  while (!segs.empty() && segs.back().empty()) segs.pop_back();
  return u;
}

void push_path(boost::urls::url& u, std::string_view path) {
  auto segs = safe_segments(path);
  if (!segs) throw Error("unsafe model hub name: " + std::string(path));
  // Pushed one by one, because a "/" inside a single pushed segment would be encoded as %2F and no
  // longer separate anything.
  for (const auto& s : *segs) u.segments().push_back(s);
}

}  // namespace

void check_hub_base_url(std::string_view base) {
  parse_base(base);
}

std::optional<std::vector<std::string>> safe_segments(std::string_view path) {
  std::vector<std::string> out;
  // An empty path yields one empty segment and is refused, as are "/a", "a/" and "a//b";
  // "org/model" yields two segments.
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    out.emplace_back(seg);
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::string hub_search_url(std::string_view base, std::string_view author, std::uint64_t limit) {
  auto u = parse_base(base);
  u.segments().push_back("api");
  u.segments().push_back("models");
  auto params = u.params();
  params.append({"author", author});
  params.append({"filter", "gguf"});
  params.append({"sort", "downloads"});
  params.append({"direction", "-1"});
  params.append({"limit", std::to_string(limit)});
  return std::string(u.buffer());
}

std::string hub_tree_url(std::string_view base, std::string_view repo_id) {
  auto u = parse_base(base);
  u.segments().push_back("api");
  u.segments().push_back("models");
  push_path(u, repo_id);
  u.segments().push_back("tree");
  u.segments().push_back("main");
  return std::string(u.buffer());
}

std::string hub_resolve_url(std::string_view base, std::string_view repo_id, std::string_view file_path) {
  auto u = parse_base(base);
  push_path(u, repo_id);
  u.segments().push_back("resolve");
  u.segments().push_back("main");
  push_path(u, file_path);
  return std::string(u.buffer());
}

}  // namespace varno
