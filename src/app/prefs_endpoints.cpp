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

http::Response read_pref(const AppState& state, const http::Request& req, KeptText& kept) {
  // The body depends on the stored value alone: it is built again only after a write to the file, or
  // when the value could not be read.
  Database& db = *state.db;
  const std::string& key = req.param("key");
  return http::json_response(200, kept_text(kept, db, key, [&](std::size_t) {
                               BuiltText built;
                               built.text = data_body(db.get_pref(key, &built.keep));
                               return built;
                             }));
}

std::optional<http::Response> kept_pref(const AppState& state, const http::Request& req, KeptText& kept) {
  return current_kept_answer(kept, *state.db, req.param("key"));
}

http::Response write_pref(const AppState& state, const http::Request& req) {
  nlohmann::json body = read_json_value_body(req);
  state.db->set_pref(req.param("key"), pref_text_of(body));
  return respond_ok_empty();
}

}  // namespace varno
