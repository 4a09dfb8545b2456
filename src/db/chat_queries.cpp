// Database methods of the `chat_sessions` and `chat_messages` tables.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include "base/uuid.h"
#include "db/database.h"
#include "db/sql_values.h"

namespace varno {
namespace {

// Shared by list_chat_messages and visit_chat_messages, which both read the columns by position, 0
// for id to 7 for created_at. Reordering the SELECT means changing both readers.
constexpr const char* kMessageListQuery =
    "SELECT id, session_id, role, content, reasoning, tools, ordinal, created_at "
    "FROM chat_messages WHERE session_id = ?1 ORDER BY ordinal ASC";

// Sessions of the same time in the order they were stored (the index's order: no sort).
constexpr const char* kSessionListQuery =
    "SELECT id, title, model_id, updated_at, message_count FROM chat_sessions "
    "ORDER BY updated_at DESC, rowid ASC";

// Expects the column order of get_chat_session's SELECT. One `times_read` serves both times, so a
// caller can learn that a time did not read but not which one.
ChatSession read_session(SQLite::Statement& st, bool* times_read = nullptr, UtcClock clock = now_utc) {
  ChatSession s;
  s.id = column_text(st, 0);
  s.title = column_text(st, 1);
  s.model_id = column_optional_text(st, 2);
  s.system_prompt = column_text(st, 3);
  s.temperature = column_f32(st, 4);
  s.top_p = column_f32(st, 5);
  s.max_tokens = column_i64(st, 6);
  s.workspace = column_optional_text(st, 7);
  s.web_enabled = column_boolean(st, 8);
  s.auto_approve = column_boolean(st, 9);
  s.created_at = column_time(st, 10, times_read, clock);
  s.updated_at = column_time(st, 11, times_read, clock);
  return s;
}

ChatMessage read_message(SQLite::Statement& st) {
  ChatMessage m;
  m.id = column_text(st, 0);
  m.session_id = column_text(st, 1);
  m.role = column_text(st, 2);
  m.content = column_text(st, 3);
  m.reasoning = column_optional_text(st, 4);
  m.tools = column_optional_text(st, 5);
  m.ordinal = column_i64(st, 6);
  m.created_at = column_time(st, 7);
  return m;
}

}  // namespace

// An unknown id gives an empty optional rather than an exception, which lets each caller decide
// what a missing session means.
std::optional<ChatSession> Database::get_chat_session(const std::string& id, bool* times_read,
                                                      UtcClock clock) {
  return reading([&](Connection& c) -> std::optional<ChatSession> {
    auto use = c.statement(
        "SELECT id, title, model_id, system_prompt, temperature, top_p, max_tokens, workspace, "
        "web_enabled, auto_approve, created_at, updated_at FROM chat_sessions WHERE id = ?1");
    // `st` only refers to the statement that `use` holds, so the row is copied into an owned
    // ChatSession before the callback ends.
    auto& st = *use;
    bind_text(st, 1, id);
    if (!st.executeStep()) return std::nullopt;
    return read_session(st, times_read, clock);
  });
}

std::vector<ChatSessionSummary> Database::list_chat_sessions() {
  return reading([&](Connection& c) {
    auto use = c.statement(kSessionListQuery);
    auto& st = *use;
    std::vector<ChatSessionSummary> out;
    while (st.executeStep()) {
      ChatSessionSummary s;
      s.id = column_text(st, 0);
      s.title = column_text(st, 1);
      s.model_id = column_optional_text(st, 2);
      // The query puts the time in column 3 and the count in column 4, the reverse of their order
      // in the JSON form.
      s.updated_at = column_time(st, 3);
      s.message_count = column_i64(st, 4);
      out.push_back(std::move(s));
    }
    return out;
  });
}

// Hands out rows one at a time instead of collecting them. The callback runs while the statement
// is still open, so it should be short.
void Database::visit_chat_sessions(const std::function<void(const ChatSessionSummaryView&)>& visit) {
  reading([&](Connection& c) {
    // Stepped through the engine's own calls: a long list costs no wrapper objects per column.
    auto use = c.raw_statement(kSessionListQuery);
    sqlite3_stmt* st = use.get();
    while (step_row(st)) {
      ChatSessionSummaryView s;
      s.id = column_text_view(st, 0);
      s.title = column_text_view(st, 1);
      s.model_id = column_optional_text_view(st, 2);
      s.updated_at_stored = column_text_view(st, 3);
      s.message_count = column_i64(st, 4);
      // The views point into the current row and end with the next step, so `visit` has to copy or
      // write out what it needs before it returns.
      visit(s);
    }
  });
}

// Both times come from the caller, unlike the updates below, which read the clock themselves. A
// new session can thus carry the same creation and update time.
void Database::insert_chat_session(const ChatSession& s) {
  locked([&](SQLite::Database& c) {
    SQLite::Statement st(c,
                         "INSERT INTO chat_sessions (id, title, model_id, system_prompt, temperature, top_p, "
                         "max_tokens, workspace, web_enabled, auto_approve, created_at, updated_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    bind_text(st, 1, s.id);
    bind_text(st, 2, s.title);
    bind_text(st, 3, s.model_id);
    bind_text(st, 4, s.system_prompt);
    bind_f32(st, 5, s.temperature);
    bind_f32(st, 6, s.top_p);
    bind_i64(st, 7, s.max_tokens);
    bind_text(st, 8, s.workspace);
    bind_bool(st, 9, s.web_enabled);
    bind_bool(st, 10, s.auto_approve);
    bind_time(st, 11, s.created_at);
    bind_time(st, 12, s.updated_at);
    st.exec();
  });
}

// The new time also moves the session to the front of the list, which sorts by updated_at
// descending. An id that matches no row changes nothing and raises no error.
void Database::rename_chat_session(const std::string& id, const std::string& title) {
  locked([&](SQLite::Database& c) {
    SQLite::Statement st(c, "UPDATE chat_sessions SET title = ?2, updated_at = ?3 WHERE id = ?1");
    bind_text(st, 1, id);
    bind_text(st, 2, title);
    bind_time(st, 3, now_utc());
    st.exec();
  });
}

// Replaces the whole group of settings at once: an absent model or workspace overwrites the stored
// one instead of leaving it alone. As with a rename, an unknown id is no error.
void Database::update_chat_settings(const std::string& id, const std::string& system_prompt,
                                    float temperature, float top_p, std::int64_t max_tokens,
                                    const std::optional<std::string>& model_id,
                                    const std::optional<std::string>& workspace, bool web_enabled,
                                    bool auto_approve) {
  locked([&](SQLite::Database& c) {
    SQLite::Statement st(
        c,
        "UPDATE chat_sessions SET system_prompt = ?2, temperature = ?3, top_p = ?4, "
        "max_tokens = ?5, model_id = ?6, workspace = ?7, web_enabled = ?8, auto_approve = ?9, "
        "updated_at = ?10 WHERE id = ?1");
    bind_text(st, 1, id);
    bind_text(st, 2, system_prompt);
    bind_f32(st, 3, temperature);
    bind_f32(st, 4, top_p);
    bind_i64(st, 5, max_tokens);
    bind_text(st, 6, model_id);
    bind_text(st, 7, workspace);
    bind_bool(st, 8, web_enabled);
    bind_bool(st, 9, auto_approve);
    bind_time(st, 10, now_utc());
    st.exec();
  });
}

void Database::delete_chat_session_with_messages(const std::string& id) {
  locked([&](SQLite::Database& c) {
    // One transaction: a failure of either statement rolls both back.
    SQLite::Transaction tx(c, SQLite::TransactionBehavior::IMMEDIATE);
    // Messages go before their session, so no step leaves a message whose session is already gone.
    // For an unknown id both deletes match nothing and the commit still goes through.
    SQLite::Statement messages(c, "DELETE FROM chat_messages WHERE session_id = ?1");
    bind_text(messages, 1, id);
    messages.exec();
    SQLite::Statement session(c, "DELETE FROM chat_sessions WHERE id = ?1");
    bind_text(session, 1, id);
    session.exec();
    tx.commit();
  });
}

// A session without messages and an unknown session both give an empty vector.
std::vector<ChatMessage> Database::list_chat_messages(const std::string& session_id) {
  return reading([&](Connection& c) {
    auto use = c.statement(kMessageListQuery);
    auto& st = *use;
    bind_text(st, 1, session_id);
    std::vector<ChatMessage> out;
    while (st.executeStep()) out.push_back(read_message(st));
    return out;
  });
}

void Database::visit_chat_messages(const std::string& session_id,
                                   const std::function<void(const ChatMessageView&)>& visit) {
  reading([&](Connection& c) {
    auto use = c.raw_statement(kMessageListQuery);
    sqlite3_stmt* st = use.get();
    bind_text(st, 1, session_id);
    while (step_row(st)) {
      // Column by column in read_message's order, so a row that does not read fails as it does there.
      ChatMessageView m;
      m.id = column_text_view(st, 0);
      m.session_id = column_text_view(st, 1);
      m.role = column_text_view(st, 2);
      m.content = column_text_view(st, 3);
      m.reasoning = column_optional_text_view(st, 4);
      m.tools = column_optional_text_view(st, 5);
      m.ordinal = column_i64(st, 6);
      m.created_at_stored = column_text_view(st, 7);
      // As in visit_chat_sessions, the views are valid only until the next step.
      visit(m);
    }
  });
}

// Checks the session, numbers the message, inserts it and renews the session's time, in that order
// and in one transaction. The returned record carries the generated id, time and ordinal, so the
// caller can answer without reading the row back.
ChatMessage Database::append_chat_message(const std::string& session_id, const std::string& role,
                                          const std::string& content,
                                          const std::optional<std::string>& reasoning,
                                          const std::optional<std::string>& tools) {
  ChatMessage m;
  m.id = new_uuid_v4();
  m.session_id = session_id;
  m.role = role;
  m.content = content;
  m.reasoning = reasoning;
  m.tools = tools;
  // Taken before the transaction starts, so when appends overlap, the times need not follow the
  // ordinals; the ordinal alone defines the order of a chat.
  m.created_at = now_utc();
  return locked([&](SQLite::Database& c) {
    // One transaction: a failure part-way leaves neither the message nor the session's new time.
    SQLite::Transaction tx(c, SQLite::TransactionBehavior::IMMEDIATE);

    // IMMEDIATE has already claimed the write lock, so no other connection can delete the session
    // between this check and the insert.
    SQLite::Statement exists(c, "SELECT EXISTS(SELECT 1 FROM chat_sessions WHERE id = ?1)");
    bind_text(exists, 1, session_id);
    if (!exists.executeStep() || !column_boolean(exists, 0)) {
      // Leaving by exception skips the commit, and the transaction's destructor rolls back.
      throw Error("chat session " + session_id + " does not exist");
    }

    SQLite::Statement next(c,
                           "SELECT COALESCE(MAX(ordinal), -1) + 1 FROM chat_messages WHERE session_id = ?1");
    // With no messages MAX is NULL, COALESCE turns it into -1 and the first ordinal is 0; with
    // ordinals 0, 1 and 2 stored the next is 3. The write lock keeps two appends from computing
    // the same number.
    bind_text(next, 1, session_id);
    // An aggregate without GROUP BY yields one row even for an empty chat, so the step's result
    // needs no check.
    next.executeStep();
    m.ordinal = column_i64(next, 0);

    SQLite::Statement insert(c,
                             "INSERT INTO chat_messages (id, session_id, role, content, reasoning, tools, "
                             "ordinal, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    bind_text(insert, 1, m.id);
    bind_text(insert, 2, m.session_id);
    bind_text(insert, 3, m.role);
    bind_text(insert, 4, m.content);
    bind_text(insert, 5, m.reasoning);
    bind_text(insert, 6, m.tools);
    bind_i64(insert, 7, m.ordinal);
    bind_time(insert, 8, m.created_at);
    insert.exec();

    // A second reading of the clock, so the session's time is never earlier than the message's.
    SQLite::Statement touch(c, "UPDATE chat_sessions SET updated_at = ?2 WHERE id = ?1");
    bind_text(touch, 1, session_id);
    bind_time(touch, 2, now_utc());
    touch.exec();

    // The record is returned only after the commit succeeds, so a caller never receives a message
    // that was rolled back.
    tx.commit();
    return m;
  });
}

}  // namespace varno
