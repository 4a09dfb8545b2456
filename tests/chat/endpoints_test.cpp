// The chat routes as the router calls them, against a real database file on a temporary $HOME.
#include "chat/endpoints.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "api/envelope.h"
#include "api/handler_failure.h"
#include "chat/records_json.h"
#include "db/database.h"
#include "http/message.h"
#include "support/temp_home.h"

namespace varno {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Handler = http::Response (*)(const AppState&, const http::Request&);

// Encodes three bytes as four symbols of six bits each. The length reserved rounds up: for
// "hello", (5 + 2) / 3 * 4 = 8. The loop turns "hel" into "aGVs", and the remaining two bytes give
// "bG8" and one "=".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned char stop a byte of 0x80 or more from being sign-extended over its
    // neighbours. n stays below 2^24, so n >> 18 is at most 63 and needs no mask.
    const auto n = static_cast<unsigned char>(bytes[i]) << 16 |
                   static_cast<unsigned char>(bytes[i + 1]) << 8 | static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[n >> 18], kAlphabet[n >> 12 & 63], kAlphabet[n >> 6 & 63], kAlphabet[n & 63]};
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // Bytes that are not there count as zero, which leaves the unused bits of the last symbol
    // clear; the decoder refuses them when set. One byte "x" (0x78) becomes "eA==".
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {kAlphabet[n >> 18], kAlphabet[n >> 12 & 63], rest == 2 ? kAlphabet[n >> 6 & 63] : '=', '='};
  }
  return out;
}

using KeptHandler = http::Response (*)(const AppState&, const http::Request&, ChatAnswers&);

// The clock of the answers' times of stored times that do not read: every reading a millisecond past
// the one before.
Timestamp tick() {
  // Static, so the readings rise through the whole process; the first is 05:06:07.001. Two answers
  // that each read the clock therefore differ, which the tests of unreadable times rely on.
  static Timestamp t = *parse_rfc3339("2026-03-04T05:06:07Z");
  t += std::chrono::milliseconds(1);
  return t;
}

// Calls the handlers directly, with no server between. Each test gets its own home, database file
// and kept answers. sql_text and sql_exec open a second connection to that file, so what they
// write reaches the routes as a change from outside.
class ChatRoutes : public ::testing::Test {
 protected:
  static http::Request request(const std::string& id, const std::optional<std::string>& body) {
    http::Request req;
    // An empty id stands for a route without one: the parameter is left out, not sent empty.
    if (!id.empty()) req.params = {{"id", id}};
    if (body) {
      req.headers.add("Content-Type", "application/json");
      req.body = *body;
    }
    return req;
  }
  // Runs a handler as the route adapter does: a thrown error becomes the 500 envelope.
  http::Response call(Handler fn, const std::string& id = {}, std::optional<std::string> body = {}) {
    const http::Request req = request(id, body);
    // An http::Rejection for a refused body is not made an envelope; it leaves call(), which is
    // why tests expect a throw for those.
    return answer_or_failure([&] { return fn(state, req); });
  }
  // The same for the list and the detail, with the answers they keep.
  http::Response call(KeptHandler fn, const std::string& id = {}) {
    const http::Request req = request(id, std::nullopt);
    return answer_or_failure([&] { return fn(state, req, answers); });
  }
  // The kept answer of the list (or with an id, the detail), as the route asks for it first.
  std::optional<http::Response> kept(const std::string& id = {}) {
    // Asks without building: nullopt means that no current answer is kept and the next call has to
    // make one.
    const http::Request req = request(id, std::nullopt);
    return id.empty() ? kept_chat_sessions(state, req, answers)
                      : kept_chat_session_detail(state, req, answers);
  }
  json data_of(const http::Response& r) {
    // EXPECT, not ASSERT, as ASSERT needs a function returning void; a wrong answer is reported
    // with its body, and at() may then throw.
    EXPECT_EQ(r.status, 200u) << r.body_text();
    auto v = json::parse(r.body_text());
    EXPECT_EQ(v.at("ok"), true) << r.body_text();
    return v.at("data");
  }
  std::string error_of(const http::Response& r) {
    EXPECT_EQ(r.status, 500u) << r.body_text();
    auto v = json::parse(r.body_text());
    EXPECT_EQ(v.at("data"), nullptr);
    return v.at("error").get<std::string>();
  }
  json create(const std::string& body = "{}") { return data_of(call(create_chat_session, {}, body)); }

  // One value of the row the statement selects, as text (NULL as "NULL").
  std::string sql_text(const std::string& statement) {
    sqlite3* raw = nullptr;
    sqlite3_open((home.path() / "varno.db").c_str(), &raw);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, statement.c_str(), -1, &st, nullptr);
    std::string out = "no row";
    // A statement that does not prepare, or selects nothing, gives "no row", so a mistyped query
    // shows up in the comparison.
    if (st && sqlite3_step(st) == SQLITE_ROW) {
      // NULL is told apart first, because sqlite3_column_text returns a null pointer for it, from
      // which no string can be made.
      if (sqlite3_column_type(st, 0) == SQLITE_NULL) {
        out = "NULL";
      } else if (sqlite3_column_type(st, 0) == SQLITE_FLOAT) {
        char buf[64];
        // Fifteen digits are enough to tell a widened float (0.699999988079071) from 0.7, while
        // 1.0 prints as 1.
        std::snprintf(buf, sizeof buf, "%.15g", sqlite3_column_double(st, 0));
        out = buf;
      } else {
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(raw);
    return out;
  }
  void sql_exec(const std::string& statement) {
    sqlite3* raw = nullptr;
    sqlite3_open((home.path() / "varno.db").c_str(), &raw);
    ASSERT_EQ(sqlite3_exec(raw, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << statement;
    sqlite3_close(raw);
  }

  // Must stay ahead of state: the database is opened inside this folder and, since members are
  // destroyed in reverse, let go before the folder object ends.
  testing::TempHome home;
  AppState state{Database::open_file(home.path() / "varno.db"), nullptr, nullptr, nullptr};
  ChatAnswers answers{.clock = tick};
};

TEST_F(ChatRoutes, CreateFillsDefaultsAndKeepsGivenValues) {
  // A version 4 UUID in lower case: the third group begins with 4, the fourth with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto a = create();
  auto b = create();
  EXPECT_TRUE(std::regex_match(a.at("id").get<std::string>(), uuid)) << a;
  EXPECT_NE(a.at("id"), b.at("id"));
  EXPECT_EQ(a.at("createdAt"), a.at("updatedAt"));
  // The id and the times differ from run to run; once checked they are taken out, so the remaining
  // fields can be compared whole and an extra one would show.
  a.erase("id");
  a.erase("createdAt");
  a.erase("updatedAt");
  EXPECT_EQ(a,
            json::parse(R"({"title":"New chat","modelId":null,"systemPrompt":"","temperature":0.7,"topP":0.95,
      "maxTokens":2048,"workspace":null,"webEnabled":false,"autoApprove":false})"));

  // Blank text is treated field by field. A title of white space alone, U+3000 included, becomes
  // the default and a blank workspace becomes null, while systemPrompt and modelId are kept as
  // given. A temperature of 1e39 is beyond the largest float, about 3.4e38, and is answered as
  // null.
  struct Case {
    std::string body;
    std::string key;
    json expected;
  } cases[] = {
      {R"({"title":" \t\u3000"})", "title", "New chat"},
      {R"({"title":""})", "title", "New chat"},
      {R"({"title":null})", "title", "New chat"},
      {R"({"title":"  padded "})", "title", "  padded "},
      {R"({"systemPrompt":"  "})", "systemPrompt", "  "},
      {R"({"workspace":" \n "})", "workspace", nullptr},
      {R"({"workspace":" /w "})", "workspace", " /w "},
      {R"({"modelId":""})", "modelId", ""},
      {R"({"temperature":0})", "temperature", 0.0},
      {R"({"temperature":1e39})", "temperature", nullptr},
      {R"({"maxTokens":-3})", "maxTokens", -3},
      {R"({"webEnabled":true,"autoApprove":true})", "autoApprove", true},
  };
  for (const auto& c : cases) {
    auto created = create(c.body);
    EXPECT_EQ(created.at(c.key), c.expected) << c.body;
    // What is answered is what a later read shows.
    auto detail = data_of(call(get_chat_session_detail, created.at("id")));
    detail.erase("messages");
    EXPECT_EQ(detail, created) << c.body;
  }
  // The float keeps its shortest form in the raw text.
  auto raw = call(create_chat_session, {}, R"({"temperature":0.7})");
  EXPECT_NE(raw.body.find(R"("temperature":0.7,)"), std::string::npos) << raw.body;
}

TEST_F(ChatRoutes, ListDetailAppendAndDelete) {
  EXPECT_EQ(data_of(call(get_chat_sessions)), json::array());
  const std::string older = create(R"({"title":"older"})").at("id");
  const std::string newer = create(R"({"title":"newer"})").at("id");
  // Sets the older session's time back by hand, so the order does not hang on two creations a
  // moment apart; the stored offset +00:00 must come back as Z.
  sql_exec("UPDATE chat_sessions SET updated_at = '2024-05-01T10:00:00+00:00' WHERE id = '" + older + "'");

  auto list = data_of(call(get_chat_sessions));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id"), newer);
  EXPECT_EQ(list[1].at("messageCount"), 0);
  EXPECT_EQ(list[1].at("updatedAt"), "2024-05-01T10:00:00Z");
  EXPECT_EQ(data_of(call(get_chat_session_detail, older)).at("messages"), json::array());

  // Appends get consecutive ordinals and move the session to the top.
  auto first = data_of(call(post_chat_session_message, older, R"({"role":"user","content":"hi"})"));
  EXPECT_EQ(first.at("ordinal"), 0);
  EXPECT_EQ(first.at("reasoning"), nullptr);
  EXPECT_EQ(first.at("tools"), nullptr);
  EXPECT_EQ(first.at("sessionId"), older);
  // Empty strings are kept apart from missing keys: here reasoning is "", above it was null. tools
  // is JSON carried as a string, and the unknown key extra is ignored.
  auto second = data_of(call(post_chat_session_message, older,
                             R"({"role":"","content":"","reasoning":"","tools":"[{\"a\":1}]","extra":5})"));
  EXPECT_EQ(second.at("ordinal"), 1);
  EXPECT_EQ(second.at("reasoning"), "");
  EXPECT_EQ(second.at("tools"), "[{\"a\":1}]");
  // The body may also be an array with the values by position. It is the third append, so its
  // ordinal is 2.
  EXPECT_EQ(data_of(call(post_chat_session_message, older, R"(["assistant","x",null])")).at("ordinal"), 2);

  list = data_of(call(get_chat_sessions));
  EXPECT_EQ(list[0].at("id"), older);
  EXPECT_EQ(list[0].at("messageCount"), 3);
  EXPECT_GE(list[0].at("updatedAt").get<std::string>(), second.at("createdAt").get<std::string>());

  auto detail = data_of(call(get_chat_session_detail, older));
  ASSERT_EQ(detail.at("messages").size(), 3u);
  EXPECT_EQ(detail.at("messages")[0], first);
  EXPECT_EQ(detail.at("messages")[1], second);

  // Unknown sessions, a case-changed id included.
  std::string upper = older;
  // Ids are matched by exact case: the upper-cased id counts as unknown, and the error repeats it
  // as received.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(error_of(call(post_chat_session_message, upper, R"({"role":"user","content":"x"})")),
            "chat session " + upper + " does not exist");
  EXPECT_EQ(error_of(call(get_chat_session_detail, "0b5e7a2c-1f00-4c3e-9d2a-5b6c7d8e9f01")),
            "session not found");
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM chat_messages"), "3");

  // A body the reader refuses stores nothing.
  EXPECT_THROW(call(post_chat_session_message, older, R"({"role":"user","content":"x","tools":[1]})"),
               http::Rejection);
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM chat_messages"), "3");

  // Deletion: idempotent, the folder stays.
  data_of(call(list_chat_workspace, older));
  EXPECT_EQ(data_of(call(delete_chat_session, older)), true);
  EXPECT_EQ(data_of(call(delete_chat_session, older)), true);
  EXPECT_EQ(error_of(call(get_chat_session_detail, older)), "session not found");
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM chat_messages"), "0");
  EXPECT_EQ(data_of(call(get_chat_sessions)).size(), 1u);
  EXPECT_TRUE(fs::is_directory(home.data_dir() / "workspace" / older));
}

TEST_F(ChatRoutes, StoredTimesAreAnsweredAnewInZForm) {
  const std::string id = create().at("id");
  sql_exec(
      "UPDATE chat_sessions SET created_at = '2024-05-01T10:00:00.250+00:00', updated_at = 'garbage' "
      "WHERE id = '" +
      id + "'");
  auto d = data_of(call(get_chat_session_detail, id));
  EXPECT_EQ(d.at("createdAt"), "2024-05-01T10:00:00.250Z");
  EXPECT_EQ(d.at("updatedAt").get<std::string>().back(), 'Z');
  EXPECT_GT(d.at("updatedAt").get<std::string>(), "2025");  // an unreadable time reads as now
}

// The detail is written straight from the rows: byte for byte the writer's form of the session and the
// messages the database reads, long texts and every stored time form included; a row that does not
// read fails the whole answer.
TEST_F(ChatRoutes, DetailIsTheWritersFormOfItsRows) {
  const std::string id =
      create(R"({"title":"t \"q\"","modelId":"m","workspace":"/w","temperature":0.1})").at("id");
  // Time forms that read: no fraction, three and nine digits, a space for the T, and an offset
  // other than zero. n % 5 deals them out over the rows.
  const char* times[] = {"2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05.120+00:00",
                         "2026-01-02T03:04:05.123456789+00:00", "2026-01-02 03:04:05Z",
                         "2026-01-02T05:04:05.25+02:00"};
  // The content grows to 4995 characters (n = 135) and wraps: n = 136 gives 5032 % 5000 = 32. Even
  // rows hold quotes, which need escaping, odd rows plain x. Ordinals run from 300 down to 1, so
  // the rows are inserted in the reverse of the order answered.
  for (int n = 0; n < 300; ++n) {
    sql_exec(
        "INSERT INTO chat_messages (id, session_id, role, content, reasoning, tools, ordinal, created_at) "
        "VALUES ('m" +
        std::to_string(n) + "', '" + id + "', 'assistant', '" +
        std::string(static_cast<std::size_t>(n * 37 % 5000), n % 2 ? 'x' : '"') + "\t', " +
        (n % 3 ? "NULL" : "'r'") + ", " + (n % 4 ? "NULL" : "'[{\"a\":1}]'") + ", " +
        std::to_string(300 - n) + ", '" + times[n % 5] + "')");
  }
  ChatSessionDetail expected{*state.db->get_chat_session(id), state.db->list_chat_messages(id)};
  ASSERT_EQ(expected.messages.size(), 300u);
  std::string body;
  // Written out as varno::json because json alone means nlohmann::json here.
  varno::json::Writer w(body);
  begin_ok_body(w);
  w.value(expected);
  finish_ok_body(w);
  const http::Response answer = call(get_chat_session_detail, id);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body_text(), body);

  // This row has ordinal 150, so 149 good messages come before it, and the answer must still be
  // the error envelope, not a partial body. Columns count from 0: id, session_id, role, content,
  // reasoning, then tools as 5.
  sql_exec("UPDATE chat_messages SET tools = x'00' WHERE id = 'm150'");
  EXPECT_EQ(error_of(call(get_chat_session_detail, id)),
            "invalid type of column 5: expected TEXT, found BLOB");
}

// The detail is kept between writes (the last two sessions asked for), so each kind of write must show
// in the very next answer: the routes' own, and rows another connection changes.
TEST_F(ChatRoutes, DetailIsKeptUntilTheNextWrite) {
  const std::string id = create(R"({"title":"first"})").at("id");
  const std::string other = create(R"({"title":"other"})").at("id");
  call(post_chat_session_message, id, R"({"role":"user","content":"hi"})");
  const http::Response first = call(get_chat_session_detail, id);
  EXPECT_EQ(call(get_chat_session_detail, id).shared_body, first.shared_body);
  EXPECT_EQ(data_of(call(get_chat_session_detail, other)).at("title"), "other");
  EXPECT_EQ(call(get_chat_session_detail, id).shared_body, first.shared_body);  // both kept
  EXPECT_EQ(kept(id)->shared_body, first.shared_body);

  call(post_chat_session_message, id, R"({"role":"assistant","content":"hello"})");
  // The append alone makes the kept detail stale; nothing is kept again until the detail is next
  // asked for.
  EXPECT_EQ(kept(id), std::nullopt);
  EXPECT_EQ(data_of(call(get_chat_session_detail, id)).at("messages").size(), 2u);
  call(post_chat_session_rename, id, R"({"title":"renamed"})");
  EXPECT_EQ(data_of(call(get_chat_session_detail, id)).at("title"), "renamed");
  sql_exec("UPDATE chat_messages SET content = 'outside' WHERE ordinal = 1");
  EXPECT_EQ(data_of(call(get_chat_session_detail, id)).at("messages")[1].at("content"), "outside");
  sql_exec("UPDATE chat_sessions SET system_prompt = 'elsewhere' WHERE id = '" + other + "'");
  EXPECT_EQ(data_of(call(get_chat_session_detail, other)).at("systemPrompt"), "elsewhere");
  call(delete_chat_session, id);
  EXPECT_EQ(error_of(call(get_chat_session_detail, id)), "session not found");
  // Asked a second time to show that the first failure did not leave an answer behind.
  EXPECT_EQ(error_of(call(get_chat_session_detail, id)), "session not found");
  EXPECT_EQ(kept(id), std::nullopt);  // a missing session is never kept
  EXPECT_EQ(data_of(call(get_chat_session_detail, other)).at("title"), "other");
}

// A stored time that does not read is answered as the time of each request: such a detail is never kept.
TEST_F(ChatRoutes, DetailWithAnUnreadableTimeIsAnsweredAnew) {
  const std::string id = create().at("id");
  call(post_chat_session_message, id, R"({"role":"user","content":"hi"})");
  // The unreadable time is first in a message, then in the session row with the message's time
  // mended, so each place is tried alone. sqlite3_exec runs both statements of the second text.
  for (const char* statement : {"UPDATE chat_messages SET created_at = 'garbage'",
                                "UPDATE chat_messages SET created_at = '2026-01-02T03:04:05+00:00'; "
                                "UPDATE chat_sessions SET updated_at = 'garbage'"}) {
    SCOPED_TRACE(statement);
    sql_exec(statement);
    const std::string first = call(get_chat_session_detail, id).body_text();
    EXPECT_EQ(kept(id), std::nullopt);
    // The two bodies differ because each reads the fixture's clock, a millisecond or more further
    // on.
    EXPECT_NE(call(get_chat_session_detail, id).body_text(), first);
  }
}

// The list is kept between writes, so each kind of write must show in the very next answer: the
// routes' own, and rows another connection changes (a row that no longer reads fails the list).
TEST_F(ChatRoutes, ListShowsEveryWriteAtOnce) {
  const std::string id = create(R"({"title":"first"})").at("id");
  const std::string body = call(get_chat_sessions).body_text();
  EXPECT_EQ(call(get_chat_sessions).body_text(), body);
  EXPECT_EQ(kept()->body_text(), body);

  sql_exec("UPDATE chat_sessions SET title = 'outside' WHERE id = '" + id + "'");
  EXPECT_EQ(kept(), std::nullopt);
  EXPECT_EQ(data_of(call(get_chat_sessions))[0].at("title"), "outside");
  // The year 2100 keeps this row ahead of sessions the routes touch, so after the append below id
  // is still second.
  sql_exec(
      "INSERT INTO chat_sessions (id, title, model_id, system_prompt, temperature, top_p, max_tokens, "
      "created_at, updated_at) VALUES ('s2', 'newer', 'm', '', 0.7, 0.95, 1, '2100-01-01T00:00:00+00:00', "
      "'2100-01-01T00:00:00+00:00')");
  auto list = data_of(call(get_chat_sessions));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id"), "s2");
  EXPECT_EQ(list[0].at("updatedAt"), "2100-01-01T00:00:00Z");

  call(post_chat_session_message, id, R"({"role":"user","content":"hi"})");
  list = data_of(call(get_chat_sessions));
  EXPECT_EQ(list[1].at("id"), id);
  EXPECT_EQ(list[1].at("messageCount"), 1);

  // Title is column 1, counted from 0 after id. The failure must not stick: with the row deleted
  // the list reads again.
  sql_exec("UPDATE chat_sessions SET title = x'00' WHERE id = 's2'");
  EXPECT_EQ(error_of(call(get_chat_sessions)), "invalid type of column 1: expected TEXT, found BLOB");
  sql_exec("DELETE FROM chat_sessions WHERE id = 's2'");
  EXPECT_EQ(data_of(call(get_chat_sessions)).size(), 1u);

  // A stored time that does not read is answered as the time of each request: that list is not kept.
  sql_exec("UPDATE chat_sessions SET updated_at = 'garbage'");
  const std::string unread = call(get_chat_sessions).body_text();
  EXPECT_EQ(kept(), std::nullopt);
  EXPECT_NE(call(get_chat_sessions).body_text(), unread);
}

TEST_F(ChatRoutes, RenameAndSettingsStoreWhatTheyReceive) {
  // Gives the optional settings values first, so that a later save without them can be seen to
  // clear them.
  const std::string id =
      create(R"({"modelId":"m","workspace":"/w","webEnabled":true,"autoApprove":true})").at("id");
  const std::string other = create().at("id");
  const auto where = " FROM chat_sessions WHERE id = '" + id + "'";

  EXPECT_EQ(data_of(call(post_chat_session_rename, id, R"({"title":"  spaced  "})")), true);
  EXPECT_EQ(sql_text("SELECT title" + where), "  spaced  ");
  // A rename stores even an empty title, where creation would put the default.
  EXPECT_EQ(data_of(call(post_chat_session_rename, id, R"({"title":""})")), true);
  EXPECT_EQ(sql_text("SELECT title" + where), "");

  // Absent optional keys overwrite; the widened float is stored.
  EXPECT_EQ(
      data_of(call(post_chat_session_settings, id,
                   R"({"systemPrompt":"","temperature":0.7,"topP":1,"maxTokens":-5,"title":"ignored"})")),
      true);
  // 0.7 is read as a 32-bit float and widened to a double in the column; the float nearest to 0.7
  // is about 0.699999988079071.
  EXPECT_EQ(sql_text("SELECT temperature" + where), "0.699999988079071");
  EXPECT_EQ(sql_text("SELECT top_p" + where), "1");
  EXPECT_EQ(sql_text("SELECT max_tokens" + where), "-5");
  EXPECT_EQ(sql_text("SELECT model_id" + where), "NULL");
  EXPECT_EQ(sql_text("SELECT workspace" + where), "NULL");
  EXPECT_EQ(sql_text("SELECT web_enabled + auto_approve" + where), "0");
  EXPECT_EQ(sql_text("SELECT title" + where), "");

  // workspace is a piece of JSON put into the body as it stands, so one table holds null and
  // strings alike. White space alone is stored as NULL, but a space in front of a path is kept.
  struct Case {
    std::string workspace;
    std::string stored;
  } cases[] = {{R"("")", "NULL"}, {R"(" \t\r\n")", "NULL"}, {R"(null)", "NULL"}, {R"(" /x")", " /x"}};
  for (const auto& c : cases) {
    call(
        post_chat_session_settings, id,
        R"({"systemPrompt":"p","temperature":1e39,"topP":0,"maxTokens":0,"modelId":"","webEnabled":true,"workspace":)" +
            c.workspace + "}");
    EXPECT_EQ(sql_text("SELECT workspace" + where), c.stored) << c.workspace;
  }
  EXPECT_EQ(sql_text("SELECT model_id" + where), "");
  EXPECT_EQ(sql_text("SELECT web_enabled" + where), "1");
  EXPECT_EQ(data_of(call(get_chat_session_detail, id)).at("temperature"), nullptr);

  // Refused bodies write nothing.
  for (const std::string body :
       {R"({"systemPrompt":"q","temperature":1,"topP":1})",
        R"({"systemPrompt":"q","temperature":1,"topP":1,"maxTokens":2048.5})",
        R"({"systemPrompt":"q","temperature":1,"topP":1,"maxTokens":1,"webEnabled":null})"}) {
    // In turn: maxTokens missing, maxTokens with a fraction, and webEnabled null, although the key
    // may be left out. The p checked below is left from the last accepted save.
    EXPECT_THROW(call(post_chat_session_settings, id, body), http::Rejection) << body;
  }
  EXPECT_EQ(sql_text("SELECT system_prompt" + where), "p");
  EXPECT_THROW(call(post_chat_session_rename, id, R"({"title":null})"), http::Rejection);

  // An unknown id changes nothing and still succeeds; a save moves the session to the top.
  EXPECT_EQ(data_of(call(post_chat_session_rename, "nobody", R"({"title":"x"})")), true);
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM chat_sessions WHERE title = 'x'"), "0");
  call(post_chat_session_rename, other, R"({"title":"top"})");
  EXPECT_EQ(data_of(call(get_chat_sessions))[0].at("id"), other);
}

TEST_F(ChatRoutes, AttachStoresCleanedNameInsideTheFolder) {
  const std::string id = create().at("id");
  const fs::path folder = home.data_dir() / "workspace" / id;
  auto attach = [&](const std::string& name, const std::string& b64) {
    // dump() escapes backslashes and the NUL byte, so the handler receives the name exactly as the
    // test wrote it.
    return call(attach_chat_file, id, json{{"name", name}, {"contentBase64", b64}}.dump());
  };

  EXPECT_EQ(attach("C:\\Users\\me\\notes.txt", base64("hello")).body,
            R"({"ok":true,"data":{"bytes":5,"name":"notes.txt"},"error":null})");
  EXPECT_EQ(testing::read_file(folder / "notes.txt"), "hello");
  EXPECT_EQ(data_of(attach("docs/notes.txt", base64("second"))).at("bytes"), 6);
  EXPECT_EQ(testing::read_file(folder / "notes.txt"), "second");
  EXPECT_EQ(data_of(attach("docs\\", "")), json::parse(R"({"bytes":0,"name":"docs"})"));
  EXPECT_EQ(testing::read_file(folder / "docs"), "");
  EXPECT_EQ(data_of(attach("../../../escape.txt", base64("x"))).at("name"), "escape.txt");
  EXPECT_TRUE(fs::exists(folder / "escape.txt"));
  EXPECT_FALSE(fs::exists(home.data_dir() / "escape.txt"));

  // The explicit length 3 keeps the NUL inside the last name; without it the string would end at
  // a, a valid name.
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "docs\\..", "C:\\", std::string("a\0b", 3)}) {
    EXPECT_EQ(error_of(attach(name, base64("x"))), "invalid file name") << name;
  }
  // A write that the file system refuses (the target is a folder) answers its text, and the folder keeps.
  fs::create_directory(folder / "taken");
  EXPECT_NE(error_of(attach("taken", base64("x"))).find("taken"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(folder / "taken"));
  fs::remove(folder / "taken");

  // Nothing but the files above was written, and no temporary is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  // Directory iteration has no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "escape.txt", "notes.txt"}));
}

TEST_F(ChatRoutes, AttachChecksBase64ThenSizeThenNameBeforeAnyFolder) {
  const std::string id = "0b5e7a2c-1f00-4c3e-9d2a-5b6c7d8e9f01";  // no such session: its automatic folder
  auto attach = [&](const std::string& name, const std::string& b64) {
    return call(attach_chat_file, id, json{{"name", name}, {"contentBase64", b64}}.dump());
  };
  const std::string too_big = base64(std::string(kMaxAttachmentBytes + 1, 'a'));
  // Several faults are sent at once to fix which is reported: with an empty name, bad base64 comes
  // first, then the size, and the name is judged last.
  EXPECT_EQ(error_of(attach("", "Zm9v\nYmFy")), "invalid base64: Invalid symbol 10, offset 4.");
  EXPECT_EQ(error_of(attach("", "Zg")), "invalid base64: Invalid padding");
  EXPECT_EQ(error_of(attach("", too_big)), "attached file exceeds 25 MB");
  EXPECT_EQ(error_of(attach("..", base64("x"))), "invalid file name");
  EXPECT_FALSE(fs::exists(home.data_dir() / "workspace"));

  // Exactly the limit is accepted; too_big above is one byte more.
  EXPECT_EQ(data_of(attach("full.bin", base64(std::string(kMaxAttachmentBytes, 'b')))).at("bytes"),
            kMaxAttachmentBytes);
  EXPECT_EQ(fs::file_size(home.data_dir() / "workspace" / id / "full.bin"), kMaxAttachmentBytes);
  // The id becomes a folder name under workspace, so one that climbs out of it is refused even
  // when the name and the content are fine.
  EXPECT_EQ(error_of(call(attach_chat_file, "../x", R"({"name":"a","contentBase64":""})")),
            "session id cannot be used as a workspace folder name");
}

TEST_F(ChatRoutes, WorkspaceListingTellsAutomaticFromOwnFolder) {
  const std::string unknown = "0b5e7a2c-1f00-4c3e-9d2a-5b6c7d8e9f01";
  // No session with this id exists, yet the listing answers for its automatic folder and creates
  // it.
  EXPECT_EQ(call(list_chat_workspace, unknown).body,
            R"({"ok":true,"data":{"auto":true,"files":[]},"error":null})");
  EXPECT_TRUE(fs::is_directory(home.data_dir() / "workspace" / unknown));

  const fs::path own = home.path() / "own folder";
  const std::string id = create(json{{"workspace", own.string()}}.dump()).at("id");
  testing::write_file(own / "b.txt", "bb");
  fs::create_directory(own / "B");
  // A folder is listed with 0 bytes. JSON arrays compare in order, so B has to come before b.txt.
  EXPECT_EQ(data_of(call(list_chat_workspace, id)),
            json::parse(R"({"auto":false,"files":[{"bytes":0,"isDir":true,"name":"B"},
                {"bytes":2,"isDir":false,"name":"b.txt"}]})"));
  // Creation stores a blank workspace as null, so this session uses the automatic folder.
  const std::string blank = create(R"({"workspace":"  "})").at("id");
  EXPECT_EQ(data_of(call(list_chat_workspace, blank)).at("auto"), true);
}

}  // namespace
}  // namespace varno
