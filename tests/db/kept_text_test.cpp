// The state token and the texts kept with it: a kept text is handed back only while nothing was written,
// and a write through any road (this handle, another connection of this program, another program) is
// seen by the very next call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db_fixture.h"
#include "platform/process.h"
#include "support/temp_home.h"

namespace varno {
namespace {

using testing::DbTest;
using Kind = Database::KeptText;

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

class KeptTextTest : public DbTest {
 protected:
  int builds = 0;
  // The text: every stored preference key, which each write below changes.
  std::string kept() {
    return *db_->kept_text(Kind::chat_session_list, {}, [&](std::size_t) {
      ++builds;
      std::string keys;
      for (const char* key : {"a", "b", "c", "d"}) keys += db_->get_pref(key).value_or("-");
      return Database::BuiltText{keys};
    });
  }
};

TEST_F(KeptTextTest, EveryWriteIsSeenByTheNextCall) {
  const std::optional<Database::StateToken> quiet = db_->state_token();
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(db_->state_token(), quiet);  // reads change nothing
  EXPECT_EQ(kept(), "----");
  EXPECT_EQ(kept(), "----");
  EXPECT_EQ(builds, 1);

  struct Road {
    const char* name;
    std::function<void()> write;
    std::string text_after;
  };
  const Road roads[] = {
      {"this handle", [&] { db_->set_pref("a", "1"); }, "1---"},
      {"another connection", [&] { sql("INSERT INTO prefs (key, value) VALUES ('b', '2')"); }, "12--"},
      {"another program",
       [&] { write_from_another_program(db_->path(), "INSERT INTO prefs (key, value) VALUES ('c', '3')"); },
       "123-"},
      {"this handle again", [&] { db_->set_pref("d", "4"); }, "1234"},
      // The token stands without a read while the WAL index's header is unchanged: commits after the
      // log was emptied (a new header), one after another from one connection, and from a connection
      // that first tried to take the file out of WAL mode.
      {"another connection, once the log was emptied",
       [&] {
         sql("PRAGMA wal_checkpoint(TRUNCATE)");
         sql("UPDATE prefs SET value = '5' WHERE key = 'a'");
       },
       "5234"},
      {"another connection again", [&] { sql("UPDATE prefs SET value = '6' WHERE key = 'b'"); }, "5634"},
      {"another connection again, at once", [&] { sql("UPDATE prefs SET value = '7' WHERE key = 'c'"); },
       "5674"},
      {"a connection that tried to leave WAL mode",
       [&] {
         try {
           sql("PRAGMA journal_mode = DELETE");
         } catch (const SQLite::Exception&) {
         }
         EXPECT_EQ(get("PRAGMA journal_mode").getString(), "wal");
         sql("UPDATE prefs SET value = '8' WHERE key = 'd'");
       },
       "5678"},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const auto before = db_->state_token();
    const int built = builds;
    road.write();
    EXPECT_NE(db_->state_token(), before);
    EXPECT_EQ(kept(), road.text_after);
    EXPECT_EQ(builds, built + 1);
    EXPECT_EQ(kept(), road.text_after);
    EXPECT_EQ(builds, built + 1);  // and kept again until the next write
  }
}

TEST_F(KeptTextTest, AFailedBuildKeepsNothing) {
  EXPECT_THROW(db_->kept_text(Kind::chat_session_list, {},
                              [](std::size_t) -> Database::BuiltText { throw Error("broken row"); }),
               Error);
  EXPECT_EQ(kept(), "----");
  EXPECT_EQ(builds, 1);
}

// Calls of one state at once share one build: those that come while it runs wait for its text.
TEST_F(KeptTextTest, CallsAtOnceShareOneBuild) {
  std::atomic<int> parallel_builds{0};
  std::vector<std::thread> threads;
  std::vector<std::string> texts(8);
  std::latch all_called(static_cast<std::ptrdiff_t>(texts.size()));
  for (std::size_t t = 0; t < texts.size(); ++t) {
    threads.emplace_back([&, t] {
      all_called.count_down();
      texts[t] = *db_->kept_text(Kind::chat_session_list, {}, [&](std::size_t) {
        ++parallel_builds;
        all_called.wait();  // the build ends only once every other call has come
        return Database::BuiltText{"text"};
      });
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(parallel_builds, 1);
  for (const auto& text : texts) EXPECT_EQ(text, "text");
}

// The detail kind keeps the texts of its last two keys, each with its own state; a key asked for least
// recently gives way to a new one.
TEST_F(KeptTextTest, KeysAreKeptApartAndTheLeastRecentGivesWay) {
  std::map<std::string, int> builds_of;
  std::map<std::string, std::size_t> last_size_seen;
  auto text_of = [&](const std::string& key) {
    return *db_->kept_text(Kind::chat_session_detail, key, [&](std::size_t last_size) {
      ++builds_of[key];
      last_size_seen[key] = last_size;
      return Database::BuiltText{key + ":" + db_->get_pref("a").value_or("-")};
    });
  };
  EXPECT_EQ(text_of("one"), "one:-");
  EXPECT_EQ(text_of("two"), "two:-");
  EXPECT_EQ(text_of("one"), "one:-");
  EXPECT_EQ(text_of("two"), "two:-");
  EXPECT_EQ(builds_of["one"], 1);
  EXPECT_EQ(builds_of["two"], 1);
  EXPECT_EQ(last_size_seen["one"], 0u);

  EXPECT_EQ(text_of("three"), "three:-");  // "one" was asked for least recently
  EXPECT_EQ(text_of("two"), "two:-");
  EXPECT_EQ(builds_of["two"], 1);
  EXPECT_EQ(text_of("one"), "one:-");
  EXPECT_EQ(builds_of["one"], 2);

  db_->set_pref("a", "long value");
  EXPECT_EQ(text_of("one"), "one:long value");
  EXPECT_EQ(last_size_seen["one"], 5u);  // the size of the text it replaces
  EXPECT_EQ(builds_of["one"], 3);
  EXPECT_EQ(text_of("one"), "one:long value");
  EXPECT_EQ(builds_of["one"], 3);
}

// A build that says its text is of its moment keeps nothing: every call of that state builds its own,
// those that came while it ran included, and they run at once rather than one after another.
TEST_F(KeptTextTest, ATextOfItsMomentIsNeverKept) {
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  // A build waits (5 s at most) until `wanted` builds have started since `started` was last set to 0.
  std::mutex mu;
  std::condition_variable changed;
  int started = 0;
  int wanted = 1;
  auto build = [&](std::size_t) {
    const int now = ++running;
    for (int seen = most_at_once; now > seen && !most_at_once.compare_exchange_weak(seen, now);) {
    }
    {
      std::unique_lock lock(mu);
      ++started;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(5), [&] { return started >= wanted; });
    }
    --running;
    return Database::BuiltText{"moment " + std::to_string(++calls), false};
  };
  EXPECT_EQ(*db_->kept_text(Kind::chat_session_detail, "k", build), "moment 1");
  EXPECT_EQ(*db_->kept_text(Kind::chat_session_detail, "k", build), "moment 2");
  started = 0;
  wanted = 4;  // the four calls below run at once
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] { db_->kept_text(Kind::chat_session_detail, "k", build); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(most_at_once, 4);
}

// Without readers (a URI name) the state cannot be told apart from the writer's own reads: every call
// builds.
TEST(KeptTextWithoutReaders, EveryCallBuilds) {
  varno::testing::TempDir dir;
  auto db = Database::open_file("file:" + (dir.path() / "uri.db").string());
  EXPECT_FALSE(db->state_token().has_value());
  int builds = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(*db->kept_text(Kind::chat_session_list, {},
                             [&](std::size_t) { return Database::BuiltText{std::to_string(++builds)}; }),
              std::to_string(i + 1));
  }
}

}  // namespace
}  // namespace varno
