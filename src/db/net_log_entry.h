// One row of `net_log`: one outbound internet request, as the user sees it in the network log.
// A plain value; its JSON form belongs to the privacy endpoints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"

namespace varno {

struct NetLogEntry {
  std::int64_t id = 0;  // assigned by the table; only grows
  Timestamp ts{};
  std::string method;
  std::string url;
  std::string purpose;  // "catalog", "download", "tool:search", "tool:fetch_url"
  std::uint64_t bytes_out = 0;
  std::uint64_t bytes_in = 0;
  std::optional<std::uint16_t> status;  // the HTTP status, when an answer arrived
  std::optional<std::string> note;

  bool operator==(const NetLogEntry&) const = default;
};

}  // namespace varno
