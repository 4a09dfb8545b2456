/*
 * Puts the database's state token in front of a KeptAnswer, as the inputs a text is both looked up
 * by and stored under.
 */
#include "api/kept_text.h"

namespace varno {

std::shared_ptr<const std::string> kept_text(KeptText& kept, Database& db, std::string_view key,
                                             const std::function<BuiltText(std::size_t last_size)>& build) {
  const std::optional<Database::StateToken> state = db.state_token();
  if (!state) return std::make_shared<const std::string>(build(0).text);
  // The token was read before `build` runs. A write committed during the build therefore leaves
  // the text under the older token, and a request that reads the newer one builds again.
  return kept.get(key, *state, [&](const std::string* last) {
    BuiltText built = build(last ? last->size() : 0);
    return KeptText::Built{std::move(built.text), *state, built.keep};
  });
}

std::shared_ptr<const std::string> current_kept_text(KeptText& kept, Database& db, std::string_view key) {
  const std::optional<Database::StateToken> state = db.state_token();
  if (!state) return nullptr;
  return kept.find(key, *state);
}

std::optional<http::Response> current_kept_answer(KeptText& kept, Database& db, std::string_view key) {
  auto text = current_kept_text(kept, db, key);
  if (!text) return std::nullopt;
  return http::json_response(200, std::move(text));
}

}  // namespace varno
