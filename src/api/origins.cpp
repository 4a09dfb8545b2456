#include "api/origins.h"

namespace varno {

bool development_origins_allowed() {
#if defined(VARNO_DEV_ORIGINS) && VARNO_DEV_ORIGINS
  return true;
#else
  return false;
#endif
}

bool is_allowed_origin(std::string_view origin, bool dev) {
  for (auto allowed : kAllowedOrigins)
    if (allowed.size() == origin.size() && allowed == origin) return true;
  if (dev)
    for (auto allowed : kDevelopmentOrigins)
      if (allowed.size() == origin.size() && allowed == origin) return true;
  return false;
}

std::optional<std::string_view> visible_header(const http::Headers& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value) return std::nullopt;
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 32 || u > 126)) return std::nullopt;
  }
  return value;
}

std::optional<std::string_view> foreign_request_refusal(const http::Headers& headers, bool dev) {
  // An allowed Origin settles the matter: the request passes even when the browser also marks it
  // cross-site.
  if (auto origin = visible_header(headers, "origin")) {
    if (!is_allowed_origin(*origin, dev)) return "disallowed origin";
  } else if (auto site = visible_header(headers, "sec-fetch-site");
             site && (*site == "same-site" || *site == "cross-site")) {
    return "cross-site request rejected";
  }
  return std::nullopt;
}

}  // namespace varno
