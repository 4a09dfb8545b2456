/*
 * Checks what opening the database does to the file on disk: creating it from nothing, bringing an
 * older one up to date, and reporting why it could not be opened. New and upgraded files are held
 * to the same expected schema through one shared check, so the two ways of reaching it cannot
 * drift apart. The schema is inspected over separate SQLite connections, while the rows carried
 * over are read through the handle itself.
 */
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <map>

#include "base/error.h"
#include "db/database.h"
#include "db_fixture.h"
#include "support/temp_home.h"

namespace varno {
namespace {

using testing::column_names;
using testing::DbTest;
using Columns = std::vector<std::string>;

// Column order matters, because the lists are compared with the table's own order. Columns added
// by migration stand last in their table, such as architecture, tools, and workspace to
// message_count, since that is where an upgraded file gets them. The map iterates by sorted name,
// which matches the ORDER BY in the schema check.
const std::map<std::string, Columns> kTables = {
    {"installed_models",
     {"id", "model_id", "quant_label", "path", "bytes", "sha256", "source", "installed_at", "ollama_tag",
      "ollama_digest", "architecture"}},
    {"downloads",
     {"id", "model_id", "quant_label", "url", "target_path", "total_bytes", "received_bytes",
      "sha256_expected", "status", "started_at", "updated_at", "error", "throughput_bps", "eta_seconds"}},
    {"prefs", {"key", "value"}},
    {"net_log", {"id", "ts", "method", "url", "purpose", "bytes_out", "bytes_in", "status", "note"}},
    {"benchmark_runs",
     {"id", "model_id", "quant_label", "context_length", "prompt_tokens", "gen_tokens",
      "prompt_eval_tok_per_s", "gen_tok_per_s", "warm", "duration_ms", "run_at"}},
    {"catalog_meta", {"key", "value"}},
    {"chat_sessions",
     {"id", "title", "model_id", "system_prompt", "temperature", "top_p", "max_tokens", "created_at",
      "updated_at", "workspace", "web_enabled", "auto_approve", "message_count"}},
    {"chat_messages", {"id", "session_id", "role", "content", "reasoning", "ordinal", "created_at", "tools"}},
};

// Compares the complete set of tables, so an extra table fails just as a missing one does.
void expect_full_schema(SQLite::Database& conn) {
  // Names starting with sqlite_ belong to the engine's internal tables and are left out.
  SQLite::Statement tables(conn,
                           "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                           "ORDER BY name");
  std::vector<std::string> names;
  while (tables.executeStep()) names.push_back(tables.getColumn(0).getString());
  std::vector<std::string> expected;
  for (const auto& [name, columns] : kTables) expected.push_back(name);
  EXPECT_EQ(names, expected);
  for (const auto& [name, columns] : kTables) EXPECT_EQ(column_names(conn, name), columns) << name;

  // Indexes that SQLite makes by itself for PRIMARY KEY and UNIQUE have a NULL sql, so this counts
  // just those made by a CREATE INDEX statement.
  EXPECT_EQ(conn.execAndGet("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")
                .getInt64(),
            2);
  auto indexed = [&](const std::string& index) {
    SQLite::Statement info(conn, "PRAGMA index_info(" + index + ")");
    Columns out;
    while (info.executeStep()) out.push_back(info.getColumn(2).getString());
    return out;
  };
  EXPECT_EQ(indexed("idx_chat_messages_session"), (Columns{"session_id", "ordinal"}));
  EXPECT_EQ(indexed("idx_chat_sessions_updated"), (Columns{"updated_at"}));
}

TEST_F(DbTest, CleanStartCreatesTheFileWithEveryTableAndMigratedColumn) {
  EXPECT_EQ(db_->path(), home_.path() / ".varno" / "varno.db");
  EXPECT_TRUE(std::filesystem::is_regular_file(db_->path()));
  expect_full_schema(raw());
  // WAL mode is recorded in the file itself, so this second connection sees what the handle has
  // set.
  EXPECT_EQ(get("PRAGMA journal_mode").getString(), "wal");

  // The migrated flags are NOT NULL DEFAULT 0, so rows written without them read 0.
  SQLite::Statement info(raw(), "PRAGMA table_info(chat_sessions)");
  std::map<std::string, std::pair<int, std::string>> flags;
  while (info.executeStep()) {
    // In table_info, field 1 is the name, 3 the NOT NULL flag and 4 the default as text, so the
    // expected pair is 1 and "0".
    flags[info.getColumn(1).getString()] = {info.getColumn(3).getInt(), info.getColumn(4).getString()};
  }
  EXPECT_EQ(flags["web_enabled"], std::make_pair(1, std::string("0")));
  EXPECT_EQ(flags["auto_approve"], std::make_pair(1, std::string("0")));
}

TEST(DatabaseOpen, OldSchemaFileGainsTheMigratedColumnsAndKeepsItsRows) {
  testing::TempHome home;
  // Database::open has not run yet, so the folder for the hand-made file must be created here.
  std::filesystem::create_directories(home.data_dir());
  {
    // The inner scope closes this connection before the handle opens the same file.
    SQLite::Database old((home.data_dir() / "varno.db").string(),
                         SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // An older file: several tables are absent altogether, and three lack their later columns.
    // Message c2 names a session that does not exist; opening must cope with it, and it must not
    // be counted for s1.
    old.exec(R"sql(
      CREATE TABLE installed_models (id TEXT PRIMARY KEY, model_id TEXT NOT NULL, quant_label TEXT NOT NULL,
        path TEXT NOT NULL UNIQUE, bytes INTEGER NOT NULL, sha256 TEXT NOT NULL,
        source TEXT NOT NULL CHECK(source IN ('downloaded','adopted')), installed_at TEXT NOT NULL,
        ollama_tag TEXT, ollama_digest TEXT);
      CREATE TABLE chat_sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, model_id TEXT,
        system_prompt TEXT NOT NULL, temperature REAL NOT NULL, top_p REAL NOT NULL,
        max_tokens INTEGER NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
      CREATE TABLE chat_messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT NULL,
        content TEXT NOT NULL, reasoning TEXT, ordinal INTEGER NOT NULL, created_at TEXT NOT NULL);
      INSERT INTO installed_models VALUES ('m1', 'qwen', 'Q4', '/m/a.gguf', 42, 'abc', 'adopted',
        '2026-03-01T09:15:07+00:00', 'qwen:7b', 'sha256:1');
      INSERT INTO chat_sessions VALUES ('s1', 'Old chat', NULL, '', 0.5, 0.9, 512,
        '2026-03-01T09:15:07+00:00', '2026-03-01T09:15:07+00:00');
      INSERT INTO chat_messages VALUES ('c1', 's1', 'user', 'hello', NULL, 0, '2026-03-01T09:15:07+00:00');
      INSERT INTO chat_messages VALUES ('c2', 'gone', 'user', 'orphan', NULL, 0, '2026-03-01T09:15:07+00:00');
    )sql");
  }

  for (int start = 0; start < 2; ++start) {  // the second start must change nothing
    auto db = Database::open();
    // Read-only, so the check cannot itself alter the schema it is looking at.
    SQLite::Database conn(db->path().string(), SQLite::OPEN_READONLY);
    expect_full_schema(conn);

    auto model = db->get_installed("m1");
    ASSERT_TRUE(model);
    EXPECT_EQ(model->ollama_tag, "qwen:7b");
    // Rows older than a nullable added column read as absent there, while the two flags below read
    // false from their default of 0.
    EXPECT_EQ(model->architecture, std::nullopt);
    auto session = db->get_chat_session("s1");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->title, "Old chat");
    EXPECT_EQ(session->workspace, std::nullopt);
    EXPECT_FALSE(session->web_enabled);
    EXPECT_FALSE(session->auto_approve);
    auto messages = db->list_chat_messages("s1");
    // The orphan c2 is not listed under s1. The assertion also stops the test before messages[0]
    // is read from an empty list.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].content, "hello");
    EXPECT_EQ(messages[0].tools, std::nullopt);
    // The added count is filled from the stored messages once, and kept by the second start.
    auto summaries = db->list_chat_sessions();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].message_count, 1);
  }
}

TEST(DatabaseOpen, FailuresCarryTheEngineOrSystemText) {
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas below capture nothing; each prepares
    // the home folder before the open.
    void (*arrange)(const std::filesystem::path& home);
    std::string message;
  };
  // Each case blocks a different step: text where the database should be, a folder in the file's
  // place, and a file in the folder's place. SQLite does not read the header while opening, so the
  // first case fails at a later statement and its message lacks the "opening varno.db: " prefix.
  // "Not a directory" is the system's own text.
  const Case cases[] = {
      {"not a database",
       [](const auto& home) { testing::write_file(home / ".varno" / "varno.db", "not sqlite\n"); },
       "file is not a database"},
      {"file cannot be opened",
       [](const auto& home) { std::filesystem::create_directories(home / ".varno" / "varno.db"); },
       "opening varno.db: unable to open database file"},
      {"folder cannot be created", [](const auto& home) { testing::write_file(home / ".varno", "a file"); },
       "Not a directory"},
  };
  for (const auto& c : cases) {
    // A new home for each case keeps one arrangement from affecting the next.
    testing::TempHome home;
    c.arrange(home.path());
    try {
      Database::open();
      ADD_FAILURE() << c.name << ": opened";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace varno
