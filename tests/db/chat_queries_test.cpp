/*
 * Runs the chat and benchmark queries against a database and checks both what they return and what
 * ends up stored. Tests write through db_ and use sql, get and raw to reach the same tables
 * directly, which is how unusual values, writes from elsewhere and refusing triggers are set up.
 * Sessions are given fixed times around one base instant, while appends, renames and settings
 * changes stamp the current time, so order and change can be told from updated_at. Several tests
 * make a write fail and then look for leftovers, because a sequence of statements must take effect
 * whole or not at all.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>

#include "base/error.h"
#include "db/database.h"
#include "db_fixture.h"

namespace varno {
namespace {

using namespace std::chrono_literals;
using testing::DbTest;

// Midnight UTC, without a fraction. The clock must be more than an hour past this instant when the
// tests run, since updated sessions are expected to be later than it and to list above one set at
// kT0 + 1h.
const Timestamp kT0 = Timestamp(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1).time_since_epoch());

// The optional fields are filled, so a round trip shows a lost one and the settings test can see
// them cleared. The two flags differ, so swapped columns would show as well.
ChatSession session(std::string id, Timestamp at = kT0) {
  ChatSession s;
  s.id = std::move(id);
  s.title = "Plans";
  s.model_id = "qwen2.5-7b";
  s.system_prompt = "Be brief.";
  s.temperature = 0.7f;
  s.top_p = 0.9f;
  s.max_tokens = 1024;
  s.workspace = "/work/plans";
  s.web_enabled = true;
  s.auto_approve = false;
  s.created_at = at;
  s.updated_at = at;
  return s;
}

// Keeps the order of the listing, which is what the callers compare.
std::vector<std::string> session_ids(Database& db) {
  std::vector<std::string> ids;
  for (const auto& s : db.list_chat_sessions()) ids.push_back(s.id);
  return ids;
}

TEST_F(DbTest, ChatSessionRoundTripStoresFloatsWidened) {
  ChatSession s = session("s");
  db_->insert_chat_session(s);
  // Compares the whole record, times included, against what was inserted. An unknown id gives
  // nullopt, not an error.
  EXPECT_EQ(db_->get_chat_session("s"), s);
  EXPECT_EQ(db_->get_chat_session("nope"), std::nullopt);

  // The stored value is the 32-bit float widened, not the double nearest 0.7.
  double stored = get("SELECT temperature FROM chat_sessions").getDouble();
  // Widening a float to double is exact, so narrowing it on reading gives back the same float. The
  // stored number is about 0.69999999, which is why it differs from the double 0.7.
  EXPECT_EQ(stored, static_cast<double>(0.7f));
  EXPECT_NE(stored, 0.7);
  EXPECT_EQ(get("SELECT web_enabled FROM chat_sessions").getInt(), 1);

  // REAL columns holding an INTEGER read as that number; flags read true for any non-zero value.
  sql("UPDATE chat_sessions SET temperature = 1, auto_approve = 7");
  auto read = db_->get_chat_session("s");
  EXPECT_EQ(read->temperature, 1.0f);
  EXPECT_TRUE(read->auto_approve);
}

TEST_F(DbTest, AppendNumbersMessagesAndMovesTheSessionToTheTop) {
  db_->insert_chat_session(session("busy", kT0));
  db_->insert_chat_session(session("newer", kT0 + 1h));
  db_->insert_chat_session(session("empty", kT0 - 1h));
  EXPECT_EQ(session_ids(*db_), (std::vector<std::string>{"newer", "busy", "empty"}));

  // Keeps the records that append returned. The listing must equal them field by field, so the
  // returned id, ordinal and time have to be those that were stored.
  std::vector<ChatMessage> appended;
  appended.push_back(db_->append_chat_message("busy", "user", "hi", std::nullopt, std::nullopt));
  appended.push_back(
      db_->append_chat_message("busy", "assistant", "hello", "thinking", R"([{"name":"calc"}])"));
  appended.push_back(db_->append_chat_message("busy", "user", "bye", std::nullopt, std::nullopt));

  EXPECT_EQ(db_->list_chat_messages("busy"), appended);
  for (std::int64_t i = 0; i < 3; ++i) EXPECT_EQ(appended[i].ordinal, i);
  // The pattern is a version 4 UUID: the fixed 4 marks the version, and one of 8, 9, a or b marks
  // the variant.
  EXPECT_TRUE(std::regex_match(
      appended[0].id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(appended[0].id, appended[1].id);

  auto summaries = db_->list_chat_sessions();
  ASSERT_EQ(summaries.size(), 3u);
  // It began an hour behind "newer", so only the time set by the appends can have put it first.
  EXPECT_EQ(summaries[0].id, "busy");
  EXPECT_EQ(summaries[0].message_count, 3);
  EXPECT_EQ(summaries[0].model_id, "qwen2.5-7b");
  // The session's time may equal that of its last message but must not fall before it.
  EXPECT_GE(summaries[0].updated_at, appended[2].created_at);
  EXPECT_EQ(summaries[2].id, "empty");
  // A session without messages stays in the list with a count of zero.
  EXPECT_EQ(summaries[2].message_count, 0);
}

TEST_F(DbTest, VisitsStepThroughTheRowsTheListsRead) {
  db_->insert_chat_session(session("busy", kT0));
  db_->insert_chat_session(session("newer", kT0 + 1h));
  db_->append_chat_message("busy", "user", "hi", std::nullopt, std::nullopt);
  db_->append_chat_message("busy", "assistant", "hello", "thinking", R"([{"name":"calc"}])");

  std::vector<std::string> visited;
  // The id is copied into an owned string inside the callback, because a view does not own its
  // text.
  db_->visit_chat_sessions([&](const ChatSessionSummaryView& s) { visited.emplace_back(s.id); });
  EXPECT_EQ(visited, session_ids(*db_));

  std::vector<ChatMessage> read;
  // Rebuilds full records from the views for comparison with the list. The time arrives as stored
  // text and is parsed here, and the optional fields are set only when present, so NULL stays
  // apart from an empty string.
  db_->visit_chat_messages("busy", [&](const ChatMessageView& m) {
    ChatMessage out;
    out.id = m.id;
    out.session_id = m.session_id;
    out.role = m.role;
    out.content = m.content;
    if (m.reasoning) out.reasoning = std::string(*m.reasoning);
    if (m.tools) out.tools = std::string(*m.tools);
    out.ordinal = m.ordinal;
    out.created_at = parse_stored_time(m.created_at_stored);
    read.push_back(std::move(out));
  });
  EXPECT_EQ(read, db_->list_chat_messages("busy"));

  // For a session that exists but has no messages, the callback is not called at all.
  int none = 0;
  db_->visit_chat_messages("newer", [&](const ChatMessageView&) { ++none; });
  EXPECT_EQ(none, 0);
}

TEST_F(DbTest, ASessionsTimesReadFlagOnlyTurnsFalse) {
  db_->insert_chat_session(session("s"));
  // With readable times the flag keeps whatever it held, true or false. A caller can therefore
  // pass one flag through several reads and learn at the end whether any of them failed; it must
  // start as true.
  for (bool start : {true, false}) {
    bool times_read = start;
    ASSERT_TRUE(db_->get_chat_session("s", &times_read));
    EXPECT_EQ(times_read, start);
  }
  // Only one of the two times is spoiled. The session is still returned, the flag falls to false,
  // and updated_at keeps its own stored value.
  sql("UPDATE chat_sessions SET created_at = 'soon'");
  bool times_read = true;
  const auto read = db_->get_chat_session("s", &times_read);
  ASSERT_TRUE(read);
  EXPECT_FALSE(times_read);
  EXPECT_EQ(read->updated_at, kT0);
}

TEST_F(DbTest, SessionsOfTheSameTimeListInTheOrderStored) {
  // The ids are inserted neither in ascending nor in descending order, so c, a, b can only come
  // from the order of insertion. The two sessions added later sort by their time around them.
  for (const char* id : {"c", "a", "b"}) db_->insert_chat_session(session(id));
  db_->insert_chat_session(session("newest", kT0 + 1h));
  db_->insert_chat_session(session("oldest", kT0 - 1h));
  EXPECT_EQ(session_ids(*db_), (std::vector<std::string>{"newest", "c", "a", "b", "oldest"}));
}

TEST_F(DbTest, NextOrdinalFollowsTheLargestPresentNotTheCount) {
  db_->insert_chat_session(session("s"));
  // The only row carries ordinal 5. Counting rows would number the next message 1, while the
  // largest ordinal plus one gives 6.
  sql("INSERT INTO chat_messages (id, session_id, role, content, ordinal, created_at) "
      "VALUES ('x', 's', 'user', 'old', 5, '2026-03-01T00:00:00+00:00')");
  EXPECT_EQ(db_->append_chat_message("s", "user", "next", std::nullopt, std::nullopt).ordinal, 6);
}

TEST_F(DbTest, AppendToAnUnknownSessionFailsAndWritesNothing) {
  try {
    db_->append_chat_message("no-such-id", "user", "hi", std::nullopt, std::nullopt);
    // ADD_FAILURE does not leave the test as FAIL would, so the row count below is still checked.
    ADD_FAILURE() << "appended";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "chat session no-such-id does not exist");
  }
  EXPECT_EQ(get("SELECT count(*) FROM chat_messages").getInt(), 0);
}

TEST_F(DbTest, RenameAndSettingsTouchOnlyTheirColumns) {
  db_->insert_chat_session(session("s"));
  db_->rename_chat_session("s", "Renamed");
  // Every value differs from the one session() wrote, so a column left out would show. The rename
  // comes first, which lets the title check prove that the settings update leaves the title alone.
  db_->update_chat_settings("s", "New prompt", 0.2f, 0.5f, 64, std::nullopt, std::nullopt, false, true);
  auto s = db_->get_chat_session("s");
  EXPECT_EQ(s->title, "Renamed");
  EXPECT_EQ(s->system_prompt, "New prompt");
  EXPECT_EQ(s->temperature, 0.2f);
  EXPECT_EQ(s->top_p, 0.5f);
  EXPECT_EQ(s->max_tokens, 64);
  EXPECT_EQ(s->model_id, std::nullopt);  // absent clears
  EXPECT_EQ(s->workspace, std::nullopt);
  EXPECT_FALSE(s->web_enabled);
  EXPECT_TRUE(s->auto_approve);
  // Both calls leave the creation time as it was and move only updated_at.
  EXPECT_EQ(s->created_at, kT0);
  EXPECT_GT(s->updated_at, kT0);

  // Renaming, changing or deleting an unknown id does nothing and raises no error, unlike an
  // append. The existing session, its updated_at included, must stay equal to this copy.
  ChatSession before = *s;
  db_->rename_chat_session("ghost", "x");
  db_->update_chat_settings("ghost", "p", 1, 1, 1, "m", "w", true, true);
  db_->delete_chat_session_with_messages("ghost");
  EXPECT_EQ(db_->get_chat_session("s"), before);
  EXPECT_EQ(get("SELECT count(*) FROM chat_sessions").getInt(), 1);
}

// The stored count must equal a count of the rows after every kind of write, the program's own and
// those of another writer of the file.
TEST_F(DbTest, MessageCountFollowsEveryWriteOfMessagesAndSessions) {
  // Returns the counts that the listing reports and, on each call, also checks every session's
  // stored count against its real rows. The query counts the sessions that disagree, so zero is
  // expected.
  auto counts = [&] {
    std::map<std::string, std::int64_t> out;
    for (const auto& s : db_->list_chat_sessions()) out[s.id] = s.message_count;
    SQLite::Statement check(raw(),
                            "SELECT count(*) FROM chat_sessions s WHERE message_count != "
                            "(SELECT count(*) FROM chat_messages m WHERE m.session_id = s.id)");
    EXPECT_TRUE(check.executeStep());
    EXPECT_EQ(check.getColumn(0).getInt(), 0);
    return out;
  };
  using Counts = std::map<std::string, std::int64_t>;
  db_->insert_chat_session(session("a"));
  db_->insert_chat_session(session("b"));
  for (int i = 0; i < 3; ++i) db_->append_chat_message("a", "user", "m", std::nullopt, std::nullopt);
  db_->append_chat_message("b", "user", "m", std::nullopt, std::nullopt);
  EXPECT_EQ(counts(), (Counts{{"a", 3}, {"b", 1}}));

  // From a=3 and b=1, this delete takes a to 2, and the move below takes a to 1 and b to 2.
  sql("DELETE FROM chat_messages WHERE rowid = (SELECT min(rowid) FROM chat_messages WHERE session_id = "
      "'a')");
  sql("UPDATE chat_messages SET session_id = 'b' WHERE rowid = "
      "(SELECT min(rowid) FROM chat_messages WHERE session_id = 'a')");
  // Assigns each row its own session again. A count kept by subtracting from the old session and
  // adding to the new one must come out unchanged.
  sql("UPDATE chat_messages SET content = 'edited', session_id = session_id");
  EXPECT_EQ(counts(), (Counts{{"a", 1}, {"b", 2}}));

  // Messages stored before their session, a session given another id, a failed append.
  sql("INSERT INTO chat_messages (id, session_id, role, content, ordinal, created_at) VALUES "
      "('o1', 'c', 'user', 'early', 0, '2026-03-01T00:00:00+00:00'), "
      "('o2', 'd', 'user', 'early', 0, '2026-03-01T00:00:00+00:00')");
  // The count must start at 1, not 0, because message o1 was stored for this id beforehand.
  db_->insert_chat_session(session("c"));
  // The count goes with the id, not with the row: d has one waiting message, o2, so the count
  // becomes 1 and not the 2 that b had. The two messages of b keep their session id and now belong
  // to no session.
  sql("UPDATE chat_sessions SET id = 'd' WHERE id = 'b'");
  // No session is called b any more, so the append is refused even though messages with that id
  // exist.
  EXPECT_THROW(db_->append_chat_message("b", "user", "m", std::nullopt, std::nullopt), Error);
  EXPECT_EQ(counts(), (Counts{{"a", 1}, {"c", 1}, {"d", 1}}));

  // Five messages are present here: one each for a, c and d, and two under b. The two deletes
  // remove one message each.
  db_->delete_chat_session_with_messages("a");
  db_->delete_chat_session_with_messages("d");
  EXPECT_EQ(counts(), (Counts{{"c", 1}}));
  EXPECT_EQ(get("SELECT count(*) FROM chat_messages").getInt(), 3);  // c's and the two left under b
}

// Both sessions hold messages, so a delete that was not limited by session id would show in the
// second one.
TEST_F(DbTest, DeletingASessionRemovesItsMessagesOnly) {
  db_->insert_chat_session(session("gone"));
  db_->insert_chat_session(session("kept"));
  db_->append_chat_message("gone", "user", "a", std::nullopt, std::nullopt);
  db_->append_chat_message("gone", "user", "b", std::nullopt, std::nullopt);
  db_->append_chat_message("kept", "user", "c", std::nullopt, std::nullopt);
  db_->delete_chat_session_with_messages("gone");
  EXPECT_EQ(db_->get_chat_session("gone"), std::nullopt);
  EXPECT_TRUE(db_->list_chat_messages("gone").empty());
  EXPECT_EQ(db_->list_chat_messages("kept").size(), 1u);
}

// A trigger added from outside makes the last statement of a sequence fail; nothing of the sequence
// may remain, and the handle keeps working once the obstacle is gone.
TEST_F(DbTest, AppendFailingPartWayLeavesNothingBehind) {
  db_->insert_chat_session(session("s"));
  // Refuses any update of chat_sessions. An append has to move the session's time, so it cannot
  // complete, and a message already inserted must be taken back.
  sql("CREATE TRIGGER refuse_touch BEFORE UPDATE ON chat_sessions BEGIN SELECT RAISE(ABORT, 'touch "
      "refused'); END");
  try {
    db_->append_chat_message("s", "user", "hi", std::nullopt, std::nullopt);
    ADD_FAILURE() << "appended";
  } catch (const Error& e) {
    // The text given to RAISE reaches the caller unchanged, with nothing put before it.
    EXPECT_EQ(std::string(e.what()), "touch refused");
  }
  EXPECT_EQ(get("SELECT count(*) FROM chat_messages").getInt(), 0);
  EXPECT_EQ(db_->get_chat_session("s")->updated_at, kT0);

  sql("DROP TRIGGER refuse_touch");
  // Ordinal 0 shows that the failed append used up no number, and the success shows that no
  // half-open transaction blocks the handle.
  EXPECT_EQ(db_->append_chat_message("s", "user", "hi", std::nullopt, std::nullopt).ordinal, 0);
}

TEST_F(DbTest, DeleteFailingPartWayKeepsTheMessages) {
  db_->insert_chat_session(session("s"));
  db_->append_chat_message("s", "user", "keep me", std::nullopt, std::nullopt);
  // The trigger refuses only the session row. Messages deleted in the same call must therefore
  // come back with it.
  sql("CREATE TRIGGER refuse_delete BEFORE DELETE ON chat_sessions BEGIN SELECT RAISE(ABORT, 'delete "
      "refused'); "
      "END");
  EXPECT_THROW(db_->delete_chat_session_with_messages("s"), Error);
  EXPECT_EQ(db_->list_chat_messages("s").size(), 1u);
  EXPECT_TRUE(db_->get_chat_session("s"));

  sql("DROP TRIGGER refuse_delete");
  // The same call goes through once the trigger is gone, so the failure left nothing that blocks a
  // second try.
  db_->delete_chat_session_with_messages("s");
  EXPECT_TRUE(db_->list_chat_messages("s").empty());
}

TEST_F(DbTest, BenchmarkRunIsWrittenWithWidenedRatesAndWarmAsOne) {
  // The fields are set by position, so their order must match the struct. The three token numbers
  // differ from each other, as do the two rates, which makes swapped columns visible.
  BenchmarkRun run{"qwen2.5-7b", "Q4_K_M", 4096, 512, 128, 812.3f, 41.7f, true, 9'000, kT0};
  db_->insert_benchmark_run(run);
  // The row is read with plain SQL to check the stored form itself. The column numbers below
  // follow the order of this select list.
  SQLite::Statement st(raw(),
                       "SELECT model_id, quant_label, context_length, prompt_tokens, gen_tokens, "
                       "prompt_eval_tok_per_s, gen_tok_per_s, warm, duration_ms, run_at FROM benchmark_runs");
  ASSERT_TRUE(st.executeStep());
  EXPECT_EQ(st.getColumn(0).getString(), "qwen2.5-7b");
  EXPECT_EQ(st.getColumn(2).getInt64(), 4096);
  EXPECT_EQ(st.getColumn(4).getInt64(), 128);
  // The rate is stored as the float widened to double, so it is compared with the widened float
  // and not with the literal 812.3.
  EXPECT_EQ(st.getColumn(5).getDouble(), static_cast<double>(812.3f));
  EXPECT_EQ(st.getColumn(6).getDouble(), static_cast<double>(41.7f));
  EXPECT_EQ(st.getColumn(7).getInt(), 1);
  EXPECT_EQ(st.getColumn(8).getInt64(), 9000);
  // Stored times end in +00:00, while the JSON forms of the same times end in Z. A whole second is
  // stored without a fraction.
  EXPECT_EQ(st.getColumn(9).getString(), "2026-03-01T00:00:00+00:00");
}

}  // namespace
}  // namespace varno
