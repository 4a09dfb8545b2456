/*
 * Checks the key-value preferences and the network log of the database against a real file. Each
 * test writes through the handle `db_` or with raw SQL and reads back through the public calls, so
 * both roads must agree on the stored form. The log tests rely on newest-first order: `entries[0]`
 * is the row inserted last. The final test also borrows the program's shared logger and must hand
 * it back as it was.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/error.h"
#include "base/log.h"
#include "db/database.h"
#include "db/net_log.h"
#include "db_fixture.h"

namespace varno {
namespace {

using testing::DbTest;

TEST_F(DbTest, PrefsReplaceValuesAndReadNoneForMissingOrUnreadable) {
  EXPECT_EQ(db_->get_pref("telemetry_enabled"), std::nullopt);
  // The second write to the same key must replace the row, hence "false" on reading and a count of
  // 1 in the table.
  db_->set_pref("telemetry_enabled", "true");
  db_->set_pref("telemetry_enabled", "false");
  EXPECT_EQ(db_->get_pref("telemetry_enabled"), "false");
  EXPECT_EQ(get("SELECT count(*) FROM prefs").getInt(), 1);

  // A blob can only get in by raw SQL here. It is stored but is not text, so it reads as if the
  // key were missing.
  sql("INSERT INTO prefs (key, value) VALUES ('blob', X'00FF')");
  EXPECT_EQ(db_->get_pref("blob"), std::nullopt);

  // Several keys in one read answer each as get_pref does, in the order asked.
  db_->set_pref("theme", "dark");
  using Values = std::vector<std::optional<std::string>>;
  // Five keys give five answers: a repeated key is answered twice, and missing or unreadable ones
  // keep their place as nullopt.
  EXPECT_EQ(db_->get_prefs({"theme", "missing", "blob", "telemetry_enabled", "theme"}),
            (Values{"dark", std::nullopt, std::nullopt, "false", "dark"}));
  EXPECT_EQ(db_->get_prefs({}), Values{});
}

TEST_F(DbTest, NetLogListsRowsNewestFirstWithTheirFields) {
  insert_net_log(db_, "GET", "https://hub.example/api/models?author=a", "catalog", 0, 2048, 200,
                 std::nullopt);
  insert_net_log(db_, "GET", "https://hub.example/q4.gguf", "download", 0, 0, std::nullopt,
                 "failed: connection refused");
  // Without a database the call returns and writes nothing, which the size of 2 below confirms.
  insert_net_log(nullptr, "GET", "https://nowhere.example/", "catalog", 0, 0, 200, std::nullopt);  // no-op

  auto entries = db_->list_net_log();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].purpose, "download");
  EXPECT_EQ(entries[0].status, std::nullopt);
  EXPECT_EQ(entries[0].note, "failed: connection refused");
  EXPECT_EQ(entries[1].url, "https://hub.example/api/models?author=a");
  EXPECT_EQ(entries[1].method, "GET");
  EXPECT_EQ(entries[1].bytes_in, 2048u);
  EXPECT_EQ(entries[1].status, 200);
  EXPECT_EQ(entries[1].note, std::nullopt);
  EXPECT_GT(entries[0].id, entries[1].id);
  // Not strictly less, because two inserts in quick succession may carry the same time.
  EXPECT_LE(entries[1].ts, entries[0].ts);
  EXPECT_LE(entries[0].ts, now_utc());
  // LIKE yields 1 or 0, so this holds only when the stored text ends in a UTC offset of +00:00.
  EXPECT_TRUE(get("SELECT ts LIKE '%+00:00' FROM net_log LIMIT 1").getInt());
}

TEST_F(DbTest, NetLogListShowsTheNewest500) {
  // One transaction around the loop spares a commit for each of the 500 rows.
  sql("BEGIN");
  for (int i = 0; i < 500; ++i) {
    // All of these rows share one timestamp, so their order among themselves cannot come from
    // `ts`.
    sql("INSERT INTO net_log (ts, method, url, purpose) VALUES ('2026-03-01T00:00:00+00:00', 'GET', 'u" +
        std::to_string(i) + "', 'catalog')");
  }
  sql("COMMIT");
  insert_net_log(db_, "GET", "newest", "tool:search", 0, 10, 200, std::nullopt);
  auto entries = db_->list_net_log();
  // There are 501 rows by now: "newest" and u499 down to u1 fill the 500 places.
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front().url, "newest");
  EXPECT_EQ(entries.back().url, "u1");  // the oldest row, u0, is the one left out
}

TEST_F(DbTest, NetLogStatusKeepsTheLow16BitsAndAnOutOfRangeValueFailsTheList) {
  sql("INSERT INTO net_log (ts, method, url, purpose, status) VALUES ('t', 'GET', 'u', 'catalog', 70000)");
  // 70000 is 65536 + 4464, so the status reads as 4464.
  EXPECT_EQ(db_->list_net_log().at(0).status, 70000 & 0xFFFF);
  // 4294967296 is 2^32, one past what 32 bits hold. It is not cut down like 70000 but fails the
  // whole list.
  sql("UPDATE net_log SET status = 4294967296");
  EXPECT_THROW(db_->list_net_log(), Error);
}

TEST_F(DbTest, NetLogInsertIntoAReadOnlyDatabaseReturnsAndWarns) {
  insert_net_log(db_, "GET", "https://first.example/", "catalog", 0, 1, 200, std::nullopt);
  // The URI form with mode=ro makes SQLite refuse writes on this second handle, while `db_` still
  // has the same file open for writing.
  auto read_only = Database::open_file("file:" + db_->path().string() + "?mode=ro");

  auto log = logger("varno");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto level = log->level();
  // The sink is added last so that `pop_back` below takes off this one and no other.
  log->sinks().push_back(sink);
  log->set_level(spdlog::level::warn);
  insert_net_log(read_only, "GET", "https://lost.example/", "tool:fetch_url", 0, 1, 200, std::nullopt);
  // Sink and level are restored before the first ASSERT, which would leave the test early and keep
  // the logger changed for later tests.
  log->sinks().pop_back();
  log->set_level(level);

  auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[warning]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("https://lost.example/"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("attempt to write a readonly database"), std::string::npos) << lines[0];
  // The read-only handle still reads, and the row is simply missing.
  auto entries = read_only->list_net_log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].url, "https://first.example/");
}

}  // namespace
}  // namespace varno
