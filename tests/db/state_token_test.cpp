// The state token: equal tokens only while nothing was written, and a write through any road (this
// handle, another connection of this program, another program) changes the very next token.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "db/database.h"
#include "db_fixture.h"
#include "platform/process.h"
#include "support/temp_home.h"

namespace varno {
namespace {

using testing::DbTest;

// A program of its own writing the file, as another copy of the program or a user's tool would.
void write_from_another_program(const std::filesystem::path& file, const std::string& sql) {
  platform::SpawnOptions options;
  options.program = "/usr/bin/python3";  // Debian's own, as the test fixtures use
  options.args = {"-c",
                  "import sqlite3, sys\nc = sqlite3.connect(sys.argv[1], timeout=30)\n"
                  "c.execute(sys.argv[2])\nc.commit()\n",
                  file.string(), sql};
  const auto result = platform::run_to_end(options, std::chrono::seconds(30));
  ASSERT_EQ(result.exit_status, 0) << result.err;
}

class StateTokenTest : public DbTest {};

TEST_F(StateTokenTest, EveryWriteChangesTheNextToken) {
  const std::optional<Database::StateToken> quiet = db_->state_token();
  ASSERT_TRUE(quiet.has_value());
  db_->get_pref("a");
  EXPECT_EQ(db_->state_token(), quiet);  // reads change nothing

  struct Road {
    const char* name;
    std::function<void()> write;
  };
  const Road roads[] = {
      {"this handle", [&] { db_->set_pref("a", "1"); }},
      {"another connection", [&] { sql("INSERT INTO prefs (key, value) VALUES ('b', '2')"); }},
      {"another program",
       [&] { write_from_another_program(db_->path(), "INSERT INTO prefs (key, value) VALUES ('c', '3')"); }},
      {"this handle again", [&] { db_->set_pref("d", "4"); }},
      // The token stands without a read while the WAL index's header is unchanged: commits after the
      // log was emptied (a new header), one after another from one connection, and from a connection
      // that first tried to take the file out of WAL mode.
      {"another connection, once the log was emptied",
       [&] {
         sql("PRAGMA wal_checkpoint(TRUNCATE)");
         sql("UPDATE prefs SET value = '5' WHERE key = 'a'");
       }},
      {"another connection again", [&] { sql("UPDATE prefs SET value = '6' WHERE key = 'b'"); }},
      {"another connection again, at once", [&] { sql("UPDATE prefs SET value = '7' WHERE key = 'c'"); }},
      {"a connection that tried to leave WAL mode",
       [&] {
         try {
           sql("PRAGMA journal_mode = DELETE");
         } catch (const SQLite::Exception&) {
         }
         EXPECT_EQ(get("PRAGMA journal_mode").getString(), "wal");
         sql("UPDATE prefs SET value = '8' WHERE key = 'd'");
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const auto before = db_->state_token();
    road.write();
    const auto after = db_->state_token();
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(after, before);
    EXPECT_EQ(db_->state_token(), after);  // and stands until the next write
  }
}

// Without readers (a URI name) the state cannot be told apart from the writer's own reads.
TEST(StateTokenWithoutReaders, IsNone) {
  varno::testing::TempDir dir;
  auto db = Database::open_file("file:" + (dir.path() / "uri.db").string());
  EXPECT_FALSE(db->state_token().has_value());
}

}  // namespace
}  // namespace varno
