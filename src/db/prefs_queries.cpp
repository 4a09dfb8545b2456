// Database methods of the `prefs` table.
#include <SQLiteCpp/Statement.h>

#include "db/database.h"
#include "db/sql_values.h"

namespace varno {

std::optional<std::string> Database::get_pref(const std::string& key, bool* read) {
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
    if (read != nullptr) *read = false;
    return std::nullopt;
  }
}

std::vector<std::optional<std::string>> Database::get_prefs(const std::vector<std::string>& keys,
                                                            bool* read) {
  std::vector<std::optional<std::string>> values(keys.size());
  if (keys.empty()) return values;
  std::string sql = "SELECT key, value FROM prefs WHERE key IN (?1";
  for (std::size_t i = 2; i <= keys.size(); ++i) sql += ", ?" + std::to_string(i);
  sql += ")";
  try {
    reading([&](Connection& c) {
      auto use = c.statement(sql);
      auto& st = *use;
      for (std::size_t i = 0; i < keys.size(); ++i) bind_text(st, static_cast<int>(i + 1), keys[i]);
      while (st.executeStep()) {
        const auto key = column_text_view(st, 0);
        // A value that does not read answers none for its key alone, as its own get_pref would.
        std::optional<std::string> value;
        try {
          value = column_text(st, 1);
        } catch (const std::exception&) {
          if (read != nullptr) *read = false;
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
          if (keys[i] == key) values[i] = value;
        }
      }
    });
  } catch (const std::exception&) {
    if (read != nullptr) *read = false;
    return std::vector<std::optional<std::string>>(keys.size());
  }
  return values;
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
