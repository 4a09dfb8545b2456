// Database methods of the `installed_models` table.
#include <SQLiteCpp/Statement.h>

#include "db/database.h"
#include "db/sql_values.h"

namespace varno {
namespace {

// The order of these columns is the contract with read_installed, which reads them by position (id
// is 0, architecture is 10). The text ends without a clause, so callers append theirs with a
// leading space.
constexpr const char* kColumns =
    "SELECT id, model_id, quant_label, path, bytes, sha256, source, installed_at, ollama_tag, ollama_digest, "
    "architecture FROM installed_models";

// Reads the row the statement stands on, so a step must have returned a row first. A column of the
// wrong type throws. `times_read` is set to false when the stored time does not parse and is never
// set to true here, so the caller sets it beforehand.
InstalledModel read_installed(SQLite::Statement& st, bool* times_read = nullptr) {
  InstalledModel m;
  m.source = model_source_from_text(column_text(st, 6));
  m.id = column_text(st, 0);
  m.model_id = column_text(st, 1);
  m.quant_label = column_text(st, 2);
  m.path = column_text(st, 3);
  m.bytes = column_u64(st, 4);
  m.sha256 = column_text(st, 5);
  m.installed_at = column_time(st, 7, times_read);
  m.ollama_tag = column_optional_text(st, 8);
  m.ollama_digest = column_optional_text(st, 9);
  m.architecture = column_optional_text(st, 10);
  m.needs_newer_runtime = false;
  return m;
}

// One step is enough: id is the primary key and path is unique, so either lookup matches at most
// one row.
std::optional<InstalledModel> first_installed(SQLite::Statement& st) {
  if (!st.executeStep()) return std::nullopt;
  return read_installed(st);
}

}  // namespace

std::optional<InstalledModel> Database::get_installed(const std::string& id) {
  return reading([&](Connection& c) {
    auto use = c.statement(std::string(kColumns) + " WHERE id = ?1");
    auto& st = *use;
    bind_text(st, 1, id);
    return first_installed(st);
  });
}

std::vector<InstalledModel> Database::list_installed(bool* times_read) {
  return reading([&](Connection& c) {
    // Sorts by the stored text of the time, not by the parsed value. A row whose time does not
    // parse keeps the place its text gives it, though its installed_at is read from the clock.
    auto use = c.statement(std::string(kColumns) + " ORDER BY installed_at DESC");
    auto& st = *use;
    std::vector<InstalledModel> out;
    while (st.executeStep()) out.push_back(read_installed(st, times_read));
    return out;
  });
}

std::optional<InstalledModel> Database::find_installed_by_path(const std::string& path) {
  return reading([&](Connection& c) {
    auto use = c.statement(std::string(kColumns) + " WHERE path = ?1");
    auto& st = *use;
    bind_text(st, 1, path);
    return first_installed(st);
  });
}

void Database::upsert_installed(const InstalledModel& m) {
  locked([&](SQLite::Database& c) {
    // REPLACE acts on a clash of id or of path, and deletes the clashing rows before it inserts.
    // Storing id B with the path of row A therefore removes row A, and also any earlier row B. All
    // columns are written, so an optional left empty clears what was stored.
    SQLite::Statement st(c,
                         "INSERT OR REPLACE INTO installed_models (id, model_id, quant_label, path, bytes, "
                         "sha256, source, installed_at, ollama_tag, ollama_digest, architecture) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    bind_text(st, 1, m.id);
    bind_text(st, 2, m.model_id);
    bind_text(st, 3, m.quant_label);
    bind_text(st, 4, m.path);
    bind_u64(st, 5, m.bytes);
    bind_text(st, 6, m.sha256);
    bind_text(st, 7, std::string(model_source_text(m.source)));
    bind_time(st, 8, m.installed_at);
    bind_text(st, 9, m.ollama_tag);
    bind_text(st, 10, m.ollama_digest);
    bind_text(st, 11, m.architecture);
    st.exec();
  });
}

void Database::update_installed_path(const std::string& id, const std::string& new_path) {
  locked([&](SQLite::Database& c) {
    // Unlike the upsert, a plain UPDATE does not push out another row: if a different id already
    // has the new path, the unique constraint makes exec throw. An unknown id changes nothing and
    // raises no error.
    SQLite::Statement st(c, "UPDATE installed_models SET path = ?2 WHERE id = ?1");
    bind_text(st, 1, id);
    bind_text(st, 2, new_path);
    st.exec();
  });
}

void Database::delete_installed(const std::string& id) {
  locked([&](SQLite::Database& c) {
    // Removes the row only; the model file on disk is not touched here. An unknown id is not an
    // error.
    SQLite::Statement st(c, "DELETE FROM installed_models WHERE id = ?1");
    bind_text(st, 1, id);
    st.exec();
  });
}

}  // namespace varno
