// The model hub as discovery sees it: its base address (a setting), the request addresses built
// from outside names, and one plain GET whose body is held in memory, recorded in the network log.
// A `HubClient` is immutable after construction and may be shared; each request uses its own
// transfer. Requests are awaited: the transfer itself runs on the runtime's blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace varno {

class Database;

// The hub's origin used when VARNO_HUB_BASE_URL is not set.
inline constexpr std::string_view kDefaultHubBaseUrl = "https://huggingface.co";

// VARNO_HUB_BASE_URL when set and not empty (any trailing "/" dropped), else kDefaultHubBaseUrl.
std::string hub_base_url();

// One hub answer whose body was read.
struct HubAnswer {
  long status = 0;
  std::string body;
};

// How a request ended. `sent` false: it could not be sent (or no answer came); `error` holds the
// client's text. `sent` true with an error: the answer came but its body could not be read.
struct HubOutcome {
  bool sent = false;
  std::optional<HubAnswer> answer;  // set when the body was read
  std::string error;
};

class HubClient {
 public:
  // Throws varno::Error when the HTTP client cannot be built.
  explicit HubClient(std::string base_url = hub_base_url());

  const std::string& base_url() const { return base_url_; }

  // GET `url` (a full address), keeping at most `max_body` body bytes: a longer body is cut there
  // and counts as read. With `range_size`, asks for the first `range_size` bytes only.
  boost::asio::awaitable<HubOutcome> get(std::string url, std::uint64_t max_body,
                                         std::optional<std::uint64_t> range_size = std::nullopt) const;

 private:
  std::string base_url_;
  std::shared_ptr<const HttpClient> http_;
};

// Network-log rows of hub requests (purpose "catalog", method GET, nothing sent). No-ops without `db`.
void log_hub_failure(const std::shared_ptr<Database>& db, const std::string& url, const std::string& error);
void log_hub_answer(const std::shared_ptr<Database>& db, const std::string& url, long status,
                    std::uint64_t bytes_in);

}  // namespace varno
