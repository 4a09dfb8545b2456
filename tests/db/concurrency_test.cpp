#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace varno
