#include "net/transfer_options.h"

#include <cstdlib>
#include <string_view>
#include <utility>

namespace varno::net {

ProxyRule ProxyRule::none() {
  return ProxyRule(false, "*");
}

ProxyRule ProxyRule::from_environment() {
  std::string list = "127.0.0.1,localhost,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      // libcurl reads "*" as "no proxy at all" only when it is the whole list.
      if (std::string_view(value) == "*") return ProxyRule(true, "*");
      return ProxyRule(true, std::string(value) + "," + list);
    }
  }
  return ProxyRule(true, std::move(list));
}

void set_common_options(CURL* curl, const ProxyRule& proxy, TransferLimits limits) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // CURLOPT_NOPROXY takes the environment's place; an empty CURLOPT_PROXY also ignores http_proxy & co.
  if (!proxy.allows_proxy()) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy.no_proxy().c_str());
  if (limits.connect.count() > 0)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  if (limits.total.count() > 0)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
}

}  // namespace varno::net
