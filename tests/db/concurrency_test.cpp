#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/net_log.h"
#include "db_fixture.h"

namespace varno {
namespace {

using testing::DbTest;

// Many threads writing through the one handle at once are serialised by its lock: no call sees a busy
// error, and appends to one session still get consecutive ordinals.
TEST_F(DbTest, ThreadsWritingAtOnceAllSucceed) {
  ChatSession s;
  s.id = "shared";
  s.title = "t";
  db_->insert_chat_session(s);

  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        try {
          std::string key = std::to_string(t) + "-" + std::to_string(i);
          db_->append_chat_message("shared", "user", key, std::nullopt, std::nullopt);
          DownloadRecord r;
          r.id = key;
          db_->upsert_download(r);
          db_->set_download_status(key, DownloadStatus::paused);
          insert_net_log(db_, "GET", key, "download", 0, 0, 200, std::nullopt);
          db_->set_pref(key, "v");
        } catch (const std::exception& e) {
          ++failures;
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(failures, 0);
  auto messages = db_->list_chat_messages("shared");
  ASSERT_EQ(messages.size(), static_cast<size_t>(kThreads * kRounds));
  for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i].ordinal, static_cast<std::int64_t>(i));
  EXPECT_EQ(db_->list_downloads().size(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_EQ(db_->list_net_log().size(), static_cast<size_t>(kThreads * kRounds));
}

// Reads go to connections of their own beside the writer: while another connection holds a write
// transaction open they answer at once with the last committed state, and the statements they keep
// hold no old snapshot: the next read after a commit sees it.
TEST_F(DbTest, ReadsBesideAnOpenWriteSeeTheLastCommit) {
  db_->set_pref("k", "old");
  EXPECT_EQ(db_->get_pref("k"), "old");
  sql("BEGIN IMMEDIATE");
  sql("UPDATE prefs SET value = 'new' WHERE key = 'k'");
  std::vector<std::thread> readers;
  std::atomic<int> stale_or_failed{0};
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (db_->get_pref("k") != "old" || db_->list_downloads().size() != 0) ++stale_or_failed;
      }
    });
  }
  for (auto& th : readers) th.join();
  EXPECT_EQ(stale_or_failed, 0);
  sql("COMMIT");
  EXPECT_EQ(db_->get_pref("k"), "new");
  db_->set_pref("k", "newer");
  EXPECT_EQ(db_->get_pref("k"), "newer");
}

}  // namespace
}  // namespace varno
