// The model hub's request addresses. Outside names (accounts, repository ids, file paths) are
// percent-encoded into their own path segments or query values, so they can never change the host,
// the path outside their segments or the query. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varno {

// The "/"-separated segments of a repository id or file path; none when a segment is empty, "." or
// "..", which no listed name may use.
std::optional<std::vector<std::string>> safe_segments(std::string_view path);

// Throws varno::Error "invalid model hub address: <base>" unless `base` is an http or https address
// with a host.
void check_hub_base_url(std::string_view base);

// <base>/api/models?author=<author>&filter=gguf&sort=downloads&direction=-1&limit=<limit>
std::string hub_search_url(std::string_view base, std::string_view author, std::uint64_t limit);
// <base>/api/models/<id>/tree/main. Requires: safe_segments(repo_id).
std::string hub_tree_url(std::string_view base, std::string_view repo_id);
// <base>/<id>/resolve/main/<path>. Requires: safe_segments of both.
std::string hub_resolve_url(std::string_view base, std::string_view repo_id, std::string_view file_path);

}  // namespace varno
