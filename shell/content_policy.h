// The content-security policy of the window's pages, and the form sent with one page: the fixed policy
// with the page's script hashes added to "script-src" and its style hashes to "style-src".
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "shell/interface_assets.h"

namespace varno::shell {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self' http://127.0.0.1:9518 http://localhost:9518 http://127.0.0.1:* "
    "ipc: http://ipc.localhost; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' "
    "data:; "
    "script-src 'self'";

// `policy` with each hash appended to its directive (a directive the policy lacks is added at the end).
std::string policy_with_hashes(std::string_view policy, std::span<const PolicyHash> hashes);

}  // namespace varno::shell
