// Texts of HTTP answer statuses, as the download rows carry them. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varno {

// The standard reason phrase of a status code ("Not Found"), or none for a code without one.
std::optional<std::string_view> http_reason_phrase(long code);

// "HTTP 404 Not Found"; "HTTP 599 <unknown status code>" for a code without a phrase.
std::string http_status_message(long code);

}  // namespace varno
