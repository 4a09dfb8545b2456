#include "app/prefs_endpoints.h"

#include "api/body_reader.h"
#include "api/envelope.h"
#include "db/database.h"
#include "json/writer.h"

namespace varno {

std::string pref_text_of(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return json::to_json(value);
}

http::Response read_pref(const AppState& state, const http::Request& req) {
  return respond_data(state.db->get_pref(req.param("key")));
}

http::Response write_pref(const AppState& state, const http::Request& req) {
  nlohmann::json body = read_json_value_body(req);
  state.db->set_pref(req.param("key"), pref_text_of(body));
  return respond_ok_empty();
}

}  // namespace varno
