// The answers built from the database alone, kept with the database's state: the kept text while no
// write was committed since it was built (through this program or another), a new build after one.
// Without a state token (an in-memory or URI database) every call builds and nothing is kept.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/kept_answer.h"
#include "db/database.h"
#include "http/message.h"

namespace varno {

using KeptText = KeptAnswer<Database::StateToken>;

// What a build made from the database, and whether it may be kept (see KeptAnswer::Built).
struct BuiltText {
  std::string text;
  bool keep = true;
};

// The text of `key` kept in `kept` while the database is as it was when the text was built; otherwise
// the one `build` makes now (the state taken before it reads), kept unless it says not to. `build` is
// handed the size of the text kept before for that key (0 when none), so a text that a write made a
// little longer can be written at its size at once. `build` must read only this database.
std::shared_ptr<const std::string> kept_text(KeptText& kept, Database& db, std::string_view key,
                                             const std::function<BuiltText(std::size_t last_size)>& build);

// The kept text of `key` when the database is still as it was when that text was built; null when none
// is kept, the database changed since, or its state cannot be told. Never builds or waits.
std::shared_ptr<const std::string> current_kept_text(KeptText& kept, Database& db, std::string_view key);
// That text as the route's 200 answer, or none.
std::optional<http::Response> current_kept_answer(KeptText& kept, Database& db, std::string_view key);

}  // namespace varno
