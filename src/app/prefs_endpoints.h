// GET and PUT /api/prefs/{key}: any text value by any key, for clients of the API.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "api/app_state.h"
#include "api/kept_text.h"
#include "http/message.h"

namespace varno {

// GET /api/prefs/{key}, kept in `kept` (the last few keys asked for) until the next write; and that kept
// answer while it holds (none otherwise; never builds or waits).
http::Response read_pref(const AppState& state, const http::Request& req, KeptText& kept);
std::optional<http::Response> kept_pref(const AppState& state, const http::Request& req, KeptText& kept);
http::Response write_pref(const AppState& state, const http::Request& req);

// The text a preference body is stored as: a JSON string as its content, any other value as its
// compact JSON text with object keys sorted.
std::string pref_text_of(const nlohmann::json& value);

}  // namespace varno
