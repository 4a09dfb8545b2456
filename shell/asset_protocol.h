// How the window's own origin is answered from `InterfaceAssets`: a request URL becomes a store path
// (query and fragment cut off, one trailing "/" dropped, percent-escapes decoded, "\" read as "/"), then
// the path, the path + ".html", the path + "/index.html" and last "/index.html" are tried. A page (".html")
// carries the content-security policy with the store's hashes for it. Pure functions: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/interface_assets.h"

namespace varno::shell {

// The custom scheme and the window's origin under it.
inline constexpr std::string_view kAssetScheme = "varno";
inline constexpr std::string_view kWindowOrigin = "varno://app";

struct AssetAnswer {
  int status = 200;
  std::string content_type;
  std::vector<unsigned char> body;
  std::string served_path;                             // the tried path that hit; empty on 500
  std::optional<std::string> content_security_policy;  // pages only
};

// The store path a request URL asks for, before the fallbacks.
std::string asset_path_for(std::string_view url);

// The content type of a file by its extension.
std::string_view content_type_for(std::string_view path);

// The whole answer: 200 with the first hit, or 500 "text/plain" with an empty body when nothing hits.
AssetAnswer answer_asset_request(const InterfaceAssets& assets, std::string_view policy,
                                 std::string_view url);

}  // namespace varno::shell
