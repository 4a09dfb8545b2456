// Database methods of the `prefs` table.
#include <SQLiteCpp/Statement.h>

#include "db/database.h"
#include "db/sql_values.h"

namespace varno {

std::optional<std::string> Database::get_pref(const std::string& key) {
  // Callers cannot tell a missing key from a failed read, and need not: both read as none.
  try {
    return reading([&](Connection& c) -> std::optional<std::string> {
      auto use = c.statement("SELECT value FROM prefs WHERE key = ?1");
      auto& st = *use;
      bind_text(st, 1, key);
      if (!st.executeStep()) return std::nullopt;
      return column_text(st, 0);
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void Database::set_pref(const std::string& key, const std::string& value) {
  locked([&](SQLite::Database& c) {
    SQLite::Statement st(c, "INSERT OR REPLACE INTO prefs (key, value) VALUES (?1, ?2)");
    bind_text(st, 1, key);
    bind_text(st, 2, value);
    st.exec();
  });
}

}  // namespace varno
