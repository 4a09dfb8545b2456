/*
 * Holds the SQL that brings a database file to the current layout. The schema batch creates what
 * does not exist yet, and the migrations add the columns that CREATE TABLE IF NOT EXISTS cannot
 * add to a table already there. A new file takes the same path as an old one, since most added
 * columns are in no CREATE text. The triggers come last because their bodies write message_count,
 * which only the last migration adds; without that column, storing a message would fail once they
 * exist.
 */
#include "db/schema.h"

namespace varno {

// WAL lets readers go on while one connection writes, and the mode is kept in the file. The other
// two settings belong to the connection, so each connection that needs them must set them itself.
// The batch has to run outside a transaction, where SQLite would ignore the foreign_keys change
// and refuse to switch to WAL. With the timeout, a statement that meets a lock can wait up to 5000
// ms before it fails as busy.
const std::string_view kPragmaBatch =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA busy_timeout = 5000;";

// Columns added by a migration are not in these texts (they stand last in their table), except
// `installed_models.architecture`, which the newest text carries and migration 1 adds to older files.
const std::string_view kSchemaBatch = R"sql(
CREATE TABLE IF NOT EXISTS installed_models (
  id TEXT PRIMARY KEY,
  model_id TEXT NOT NULL,
  quant_label TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  bytes INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  source TEXT NOT NULL CHECK(source IN ('downloaded','adopted')),
  installed_at TEXT NOT NULL,
  ollama_tag TEXT,
  ollama_digest TEXT,
  architecture TEXT
);
CREATE TABLE IF NOT EXISTS downloads (
  id TEXT PRIMARY KEY,
  model_id TEXT NOT NULL,
  quant_label TEXT NOT NULL,
  url TEXT NOT NULL,
  target_path TEXT NOT NULL,
  total_bytes INTEGER NOT NULL,
  received_bytes INTEGER NOT NULL DEFAULT 0,
  sha256_expected TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'queued',
  started_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  error TEXT,
  throughput_bps INTEGER NOT NULL DEFAULT 0,
  eta_seconds INTEGER
);
CREATE TABLE IF NOT EXISTS prefs (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS net_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts TEXT NOT NULL,
  method TEXT NOT NULL,
  url TEXT NOT NULL,
  purpose TEXT NOT NULL,
  bytes_out INTEGER NOT NULL DEFAULT 0,
  bytes_in INTEGER NOT NULL DEFAULT 0,
  status INTEGER,
  note TEXT
);
CREATE TABLE IF NOT EXISTS benchmark_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  model_id TEXT NOT NULL,
  quant_label TEXT NOT NULL,
  context_length INTEGER NOT NULL,
  prompt_tokens INTEGER NOT NULL,
  gen_tokens INTEGER NOT NULL,
  prompt_eval_tok_per_s REAL NOT NULL,
  gen_tok_per_s REAL NOT NULL,
  warm INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  run_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS catalog_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS chat_sessions (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  model_id TEXT,
  system_prompt TEXT NOT NULL,
  temperature REAL NOT NULL,
  top_p REAL NOT NULL,
  max_tokens INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS chat_messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  reasoning TEXT,
  ordinal INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chat_messages_session ON chat_messages(session_id, ordinal);
CREATE INDEX IF NOT EXISTS idx_chat_sessions_updated ON chat_sessions(updated_at DESC);
)sql";

// Order matters: SQLite appends each new column, so chat_sessions ends with workspace,
// web_enabled, auto_approve, message_count. ALTER TABLE has no IF NOT EXISTS, and adding a column
// that is there is an error; the first entry meets this on a new file. A NOT NULL column needs a
// default, or SQLite refuses to add it. The last entry also needs its fill: a stored session with
// 3 messages would start at 0, and the next message would make the count 1 instead of 4.
const std::array<Migration, 6> kMigrations = {{
    {"ALTER TABLE installed_models ADD COLUMN architecture TEXT", {}},
    {"ALTER TABLE chat_sessions ADD COLUMN workspace TEXT", {}},
    {"ALTER TABLE chat_sessions ADD COLUMN web_enabled INTEGER NOT NULL DEFAULT 0", {}},
    {"ALTER TABLE chat_sessions ADD COLUMN auto_approve INTEGER NOT NULL DEFAULT 0", {}},
    {"ALTER TABLE chat_messages ADD COLUMN tools TEXT", {}},
    // The number of the session's messages, so the session list counts nothing while it reads.
    {"ALTER TABLE chat_sessions ADD COLUMN message_count INTEGER NOT NULL DEFAULT 0",
     "UPDATE chat_sessions SET message_count = "
     "(SELECT COUNT(*) FROM chat_messages m WHERE m.session_id = chat_sessions.id)"},
}};

// `chat_sessions.message_count` stays the number of `chat_messages` rows whose `session_id` is the
// session's id through every write, whoever makes it: a message added, removed or moved to another
// session, and a session added or given another id (messages may be stored before their session).
const std::string_view kTriggerBatch = R"sql(
CREATE TRIGGER IF NOT EXISTS chat_messages_count_insert AFTER INSERT ON chat_messages BEGIN
  UPDATE chat_sessions SET message_count = message_count + 1 WHERE id = NEW.session_id;
END;
CREATE TRIGGER IF NOT EXISTS chat_messages_count_delete AFTER DELETE ON chat_messages BEGIN
  UPDATE chat_sessions SET message_count = message_count - 1 WHERE id = OLD.session_id;
END;
CREATE TRIGGER IF NOT EXISTS chat_messages_count_move AFTER UPDATE OF session_id ON chat_messages
WHEN NEW.session_id IS NOT OLD.session_id BEGIN
  UPDATE chat_sessions SET message_count = message_count - 1 WHERE id = OLD.session_id;
  UPDATE chat_sessions SET message_count = message_count + 1 WHERE id = NEW.session_id;
END;
CREATE TRIGGER IF NOT EXISTS chat_sessions_count_insert AFTER INSERT ON chat_sessions BEGIN
  UPDATE chat_sessions SET message_count =
    (SELECT COUNT(*) FROM chat_messages m WHERE m.session_id = NEW.id) WHERE rowid = NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS chat_sessions_count_rename AFTER UPDATE OF id ON chat_sessions
WHEN NEW.id IS NOT OLD.id BEGIN
  UPDATE chat_sessions SET message_count =
    (SELECT COUNT(*) FROM chat_messages m WHERE m.session_id = NEW.id) WHERE rowid = NEW.rowid;
END;
)sql";

}  // namespace varno
