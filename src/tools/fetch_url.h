// The fetch_url tool: one http(s) page as plain text. Redirects are followed by hand (at most 5) so that
// every hop's address is checked: loopback, private and link-local addresses, literal or resolved, are
// refused, and the client connects only to the addresses the check approved. Every request sent writes
// one "tool:fetch_url" network-log row. Any thread; nothing shared but the database.
#pragma once

#include <netinet/in.h>

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "tools/tool_context.h"

namespace varno {

bool is_local_address(const in_addr& v4);
bool is_local_address(const in6_addr& v6);

// The 4 bytes of a host written as an IPv4 address in any of the URL standard's forms (127.1, 0x7f.1,
// 017700000001, ...), or nothing when the host is not such a number.
std::optional<in_addr> parse_url_ipv4(std::string_view host);

struct FetchOptions {
  // Tests only: lets 127.0.0.0/8 and ::1 through so a local server can stand in for the web.
  bool allow_loopback = false;
};

boost::asio::awaitable<ToolResult> fetch_url(std::string url, const ToolContext& ctx,
                                             FetchOptions options = {});

}  // namespace varno
