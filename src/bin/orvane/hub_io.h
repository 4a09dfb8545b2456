// The generator's one HTTP client per run ("Varno-orvane/1.0", redirects followed, no total time-out):
// a ranged GET and a JSON POST whose answers are held whole in memory, and the "{code} {reason}" text of
// a status. Immutable after construction and shared by reference; each request uses its own transfer
// and is awaited, the transfer itself running on the runtime's blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/http_client.h"

namespace orvane {

struct HubReply {
  long status = 0;
  std::string body;
};

class HubHttp {
 public:
  // Throws varno::Error when the client cannot be built.
  HubHttp();

  // GET `url` with "Range: bytes=0-<last>". Throws varno::Error with the client's text when the request
  // fails or its body cannot be read. A status outside 200-299 comes back with no body.
  boost::asio::awaitable<HubReply> get_head(std::string url, std::uint64_t last) const;

  // POST `body` as application/json to `url`. Throws like get_head.
  boost::asio::awaitable<HubReply> post_json(std::string url, std::string body) const;

 private:
  std::shared_ptr<const varno::HttpClient> http_;
};

// "404 Not Found"; a code without a standard phrase gives "<code> <unknown status code>".
std::string status_text(long status);

// <origin>/<segments...> with every given path percent-encoded segment by segment. Throws varno::Error
// "unsafe model hub name: <path>" for an empty, "." or ".." segment.
std::string hub_url(const std::string& origin, const std::vector<std::string>& paths);

}  // namespace orvane
