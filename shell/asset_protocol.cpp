/*
 * Turns a request URL into a store path and answers it with the first stored file that fits.
 * answer_asset_request drives the steps: asset_path_for normalises the URL, the candidates made
 * from that path are looked up in order, and content_type_for names the type of the one that hit.
 * No state is kept here between calls.
 */
#include "shell/asset_protocol.h"

#include <algorithm>
#include <array>
#include <boost/url/pct_string_view.hpp>
#include <utility>

#include "base/text.h"
#include "shell/content_policy.h"

namespace varno::shell {

std::string asset_path_for(std::string_view url) {
  // npos is the largest value, so min picks whichever mark comes first, or keeps the whole URL
  // when there is neither.
  url = url.substr(0, std::min(url.find('?'), url.find('#')));
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    const auto path_start = url.find('/', scheme_end + 3);
    url = path_start == std::string_view::npos ? std::string_view{} : url.substr(path_start);
  }
  if (url.ends_with('/')) url.remove_suffix(1);
  std::string path;
  // Decoding comes after the cut at "?" and "#", so an escaped "%3F" stays part of the file name.
  if (auto pct = boost::urls::make_pct_string_view(url)) {
    path = pct->decode();
  } else {
    path = std::string(url);  // a malformed escape is looked up as written (and then falls back)
  }
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  std::replace(path.begin(), path.end(), '\\', '/');
  return "/" + path;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain"},
  }};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string ext = ascii_lower(path.substr(dot));
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

AssetAnswer answer_asset_request(const InterfaceAssets& assets, std::string_view policy,
                                 std::string_view url) {
  const std::string path = asset_path_for(url);
  const std::array<std::string, 4> tries = {path, path + ".html", path + "/index.html", "/index.html"};
  for (const auto& tried : tries) {
    auto bytes = assets.getAsset(tried);
    if (!bytes) continue;
    AssetAnswer a;
    // The type follows the file that hit, not the request: "/chat" answered by "/chat.html" is
    // text/html.
    a.content_type = content_type_for(tried);
    a.body = std::move(*bytes);
    a.served_path = tried;
    if (tried.ends_with(".html"))
      a.content_security_policy = policy_with_hashes(policy, assets.policyHashesFor(tried));
    return a;
  }
  AssetAnswer a;
  a.status = 500;
  a.content_type = "text/plain";
  return a;
}

}  // namespace varno::shell
