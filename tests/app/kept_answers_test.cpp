// The routes that keep their answers between writes, called through the route table as the server calls
// them: every write must show in the very next answer (the routes' own, and rows another connection
// changes in the file), and a kept answer of any length is served where the request came in.
#include "app/kept_answers.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/api_routes.h"
#include "base/runtime.h"
#include "db/database.h"
#include "http/message.h"
#include "http/router.h"
#include "support/temp_home.h"

namespace varno {
namespace {

using nlohmann::json;

class KeptAnswersTest : public ::testing::Test {
 protected:
  http::Response call(const std::string& method, const std::string& path,
                      std::optional<std::string> body = std::nullopt) {
    return call_through(routed, method, path, std::move(body));
  }
  // The same through another route table.
  http::Response call_through(const http::Handler& table, const std::string& method, const std::string& path,
                              std::optional<std::string> body = std::nullopt) {
    http::Request req;
    req.method = method;
    req.path = path;
    if (body) {
      req.headers.add("Content-Type", "application/json");
      req.body = *body;
    }
    http::Response res;
    rt.block_on([&]() -> asio::awaitable<void> { res = co_await table(std::move(req)); }());
    return res;
  }
  http::Response get(const std::string& path) { return call("GET", path); }
  json data_of(const http::Response& r) {
    EXPECT_EQ(r.status, 200u) << r.body_text();
    const json v = json::parse(r.body_text());
    EXPECT_EQ(v.at("ok"), true) << r.body_text();
    return v.at("data");
  }
  json data_at(const std::string& path) { return data_of(get(path)); }
  // Another connection to the same file, as another program (or a user's tool) would write it.
  void sql(const std::string& statement) {
    SQLite::Database other((home.path() / "varno.db").string(), SQLite::OPEN_READWRITE);
    other.setBusyTimeout(5000);
    other.exec(statement);
  }
  void add_sessions(int count) {
    std::string insert =
        "INSERT INTO chat_sessions (id, title, system_prompt, temperature, top_p, max_tokens, "
        "created_at, updated_at) VALUES ";
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(1000 + i);
      insert += (i ? ",('s" : "('s") + n + "', 'session " + n +
                "', 'You are helpful.', 0.7, 0.9, 1024, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:" +
                std::to_string(10 + i % 50) + ".000Z')";
    }
    sql(insert);
  }

  testing::TempHome home;
  Runtime rt{1, 2};
  AppState state{Database::open_file(home.path() / "varno.db"),
                 nullptr,
                 nullptr,
                 nullptr,
                 &rt,
                 std::make_shared<KeptAnswers>()};
  http::Handler routed = http::Router::handler(build_api_router(state));
};

// Each route's answer is kept (the second request is served the same body) until a write through the
// API or by another connection, and the answer after the write is kept again.
TEST_F(KeptAnswersTest, EveryKeptRouteShowsTheNextWrite) {
  sql("INSERT INTO installed_models (id, model_id, quant_label, path, bytes, sha256, source, installed_at) "
      "VALUES ('one', 'm-one', 'Q4', '/none/one.gguf', 3, 's', 'downloaded', '2026-01-01T00:00:00.000Z'), "
      "('two', 'm-two', 'Q4', '/none/two.gguf', 3, 's', 'downloaded', '2026-01-02T00:00:00.000Z')");
  add_sessions(2);
  const struct Case {
    const char* path;
    const char* write_method;
    const char* write_path;
    std::optional<std::string> write_body;
    const char* outside_write;
  } cases[] = {
      {"/api/library", "POST", "/api/library/delete/two", std::nullopt,
       "UPDATE installed_models SET quant_label = 'Q8' WHERE id = 'one'"},
      {"/api/privacy/telemetry/status", "POST", "/api/privacy/telemetry/toggle", R"({"enabled":true})",
       "UPDATE prefs SET value = 'false' WHERE key = 'telemetry_enabled'"},
      {"/api/prefs/theme", "PUT", "/api/prefs/theme", R"("dark")",
       "UPDATE prefs SET value = '\"light\"' WHERE key = 'theme'"},
      {"/api/chat/sessions", "POST", "/api/chat/sessions/s1001/rename", R"({"title":"renamed"})",
       "UPDATE chat_sessions SET title = 'from outside' WHERE id = 's1000'"},
      {"/api/chat/sessions/s1000", "POST", "/api/chat/sessions/s1000/rename", R"({"title":"renamed"})",
       "UPDATE chat_sessions SET system_prompt = 'from outside' WHERE id = 's1000'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const http::Response first = get(c.path);
    ASSERT_EQ(first.status, 200u) << first.body_text();
    ASSERT_NE(first.shared_body, nullptr);
    EXPECT_EQ(get(c.path).shared_body, first.shared_body);

    EXPECT_EQ(call(c.write_method, c.write_path, c.write_body).status, 200u);
    const http::Response after_api = get(c.path);
    EXPECT_NE(after_api.body_text(), first.body_text());
    EXPECT_EQ(get(c.path).shared_body, after_api.shared_body);

    sql(c.outside_write);
    const http::Response after_outside = get(c.path);
    EXPECT_NE(after_outside.body_text(), after_api.body_text());
    EXPECT_EQ(get(c.path).shared_body, after_outside.shared_body);
  }
}

// A kept list far longer than 32 KiB goes out without a job on the blocking pool; only its next build,
// after a write, moves there.
TEST_F(KeptAnswersTest, ALongKeptAnswerIsServedWhereTheRequestCameIn) {
  add_sessions(400);
  const http::Response first = get("/api/chat/sessions");
  ASSERT_GT(first.body_size(), 32u * 1024);
  const std::uint64_t jobs = rt.blocking_jobs_sent();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/api/chat/sessions").shared_body, first.shared_body);
  EXPECT_EQ(rt.blocking_jobs_sent(), jobs);

  sql("UPDATE chat_sessions SET title = 'changed' WHERE id = 's1000'");
  EXPECT_EQ(data_at("/api/chat/sessions").size(), 400u);
  EXPECT_EQ(rt.blocking_jobs_sent(), jobs + 1);
}

TEST_F(KeptAnswersTest, APreferenceShowsEveryWrite) {
  EXPECT_EQ(data_at("/api/prefs/theme"), nullptr);
  EXPECT_EQ(call("PUT", "/api/prefs/theme", R"("dark")").status, 200u);
  EXPECT_EQ(data_at("/api/prefs/theme"), "dark");
  EXPECT_EQ(call("PUT", "/api/prefs/font", R"({"size":12})").status, 200u);
  EXPECT_EQ(data_at("/api/prefs/font"), R"({"size":12})");
  EXPECT_EQ(data_at("/api/prefs/theme"), "dark");  // each key is kept apart

  sql("INSERT INTO prefs (key, value) VALUES ('new', 'from outside')");
  EXPECT_EQ(data_at("/api/prefs/new"), "from outside");
  sql("DELETE FROM prefs WHERE key = 'theme'");
  EXPECT_EQ(data_at("/api/prefs/theme"), nullptr);
  EXPECT_EQ(data_at("/api/prefs/font"), R"({"size":12})");
}

TEST_F(KeptAnswersTest, TheTelemetryStatusShowsEveryWrite) {
  EXPECT_EQ(data_at("/api/privacy/telemetry/status"),
            json::parse(R"({"enabled":false,"lastPreviewPayload":null,"lastPreviewAt":null})"));
  EXPECT_EQ(call("POST", "/api/privacy/telemetry/toggle", R"({"enabled":true})").status, 200u);
  EXPECT_EQ(get("/api/privacy/telemetry/preview").status, 200u);
  const json previewed = data_at("/api/privacy/telemetry/status");
  EXPECT_EQ(previewed.at("enabled"), true);
  EXPECT_TRUE(previewed.at("lastPreviewPayload").is_string());
  EXPECT_TRUE(previewed.at("lastPreviewAt").is_string());

  sql("UPDATE prefs SET value = '2026-02-03T04:05:06.789+00:00' WHERE key = 'last_preview_at'");
  EXPECT_EQ(data_at("/api/privacy/telemetry/status").at("lastPreviewAt"), "2026-02-03T04:05:06.789Z");
  sql("DELETE FROM prefs WHERE key = 'last_preview_payload'");
  EXPECT_EQ(data_at("/api/privacy/telemetry/status").at("lastPreviewPayload"), nullptr);
  sql("UPDATE prefs SET value = 'no time' WHERE key = 'last_preview_at'");  // reads as none, as before
  EXPECT_EQ(data_at("/api/privacy/telemetry/status").at("lastPreviewAt"), nullptr);
}

// Every server has its own kept answers: a second one over the same file starts from nothing.
TEST_F(KeptAnswersTest, EachServerKeepsItsOwn) {
  const http::Response first = get("/api/library");
  AppState other = state;
  other.kept = std::make_shared<KeptAnswers>();
  const http::Response second =
      call_through(http::Router::handler(build_api_router(other)), "GET", "/api/library");
  EXPECT_EQ(second.body_text(), first.body_text());
  EXPECT_NE(second.shared_body, first.shared_body);
  EXPECT_EQ(get("/api/library").shared_body, first.shared_body);

  AppState none = state;
  none.kept = nullptr;
  EXPECT_THROW(build_api_router(none), Error);
}

}  // namespace
}  // namespace varno
