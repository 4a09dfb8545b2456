// The options every transfer of the program sets the same way: no signals (libcurl's time-outs would
// otherwise raise SIGALRM in a threaded program), which proxy it may use, and its connect and total time
// limits. Each client adds what is its own (method, redirects, protocols, callbacks). Any thread.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>

namespace varno::net {

// Which proxy a transfer may go through.
class ProxyRule {
 public:
  // Never a proxy, whatever the environment says: requests to 127.0.0.1, and requests whose address
  // checks must hold for the connection itself.
  static ProxyRule none();
  // The environment's proxies as libcurl reads them (http_proxy, https_proxy, ...), but never for the
  // loopback names: the no_proxy (else NO_PROXY) list as it is now, plus 127.0.0.1, localhost and ::1;
  // "*" alone keeps every request off proxies.
  static ProxyRule from_environment();

  // The CURLOPT_NOPROXY list: "*" for none.
  const std::string& no_proxy() const { return no_proxy_; }
  bool allows_proxy() const { return allow_; }

 private:
  ProxyRule(bool allow, std::string no_proxy) : allow_(allow), no_proxy_(std::move(no_proxy)) {}

  bool allow_;
  std::string no_proxy_;
};

struct TransferLimits {
  // Zero: libcurl's own (300 s to connect, no total limit).
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds total{0};
};

// Sets CURLOPT_NOSIGNAL, the proxy rule and the limits on `curl`.
void set_common_options(CURL* curl, const ProxyRule& proxy, TransferLimits limits = {});

}  // namespace varno::net
