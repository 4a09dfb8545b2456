// GET and PUT /api/prefs/{key}: any text value by any key, for clients of the API.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "api/app_state.h"
#include "http/message.h"

namespace varno {

http::Response read_pref(const AppState& state, const http::Request& req);
http::Response write_pref(const AppState& state, const http::Request& req);

// The text a preference body is stored as: a JSON string as its content, any other value as its
// compact JSON text with object keys sorted.
std::string pref_text_of(const nlohmann::json& value);

}  // namespace varno
