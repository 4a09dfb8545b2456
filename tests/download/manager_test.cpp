/*
 * Drives the download manager directly, with a real database file but no transfers, to see which
 * requests it records and which rows it writes. A test puts rows into the wanted status, calls
 * pause, cancel, start or resume, and compares the control flag with the status in the row, since
 * a pause or cancel has to show in both. The last test runs coroutines on a four-thread runtime to
 * show that one download id has one lock with one holder at a time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>

#include "base/runtime.h"
#include "db/database.h"
#include "download/download_manager.h"
#include "support/temp_home.h"

namespace varno {
namespace {

// Has the form of a pin, which is enough here because no file is hashed.
const std::string kPin(64, 'a');

class Manager : public ::testing::Test {
 protected:
  // Writes the row past the manager, so it can have a status that a start would not give it, and
  // no control flag is set along with it.
  DownloadRecord row(const std::string& id, DownloadStatus status, const std::string& target = "/nowhere") {
    DownloadRecord r;
    r.id = id;
    r.model_id = "m";
    r.quant_label = "q";
    r.url = "http://127.0.0.1:1/x";
    r.target_path = target;
    r.total_bytes = 10;
    r.sha256_expected = kPin;
    r.status = status;
    r.started_at = now_utc();
    r.updated_at = r.started_at;
    db->upsert_download(r);
    return r;
  }
  DownloadStatus status_of(const std::string& id) { return db->get_download(id).value().status; }
  std::string target(const std::string& name) { return (home.path() / "models" / name).string(); }

  // Stands before db, whose path is built from it; members are destroyed in reverse, so db lets go
  // of its file before the folder is removed.
  testing::TempHome home;
  std::shared_ptr<Database> db = Database::open_file(home.path() / "varno.db");
  std::shared_ptr<DownloadManager> manager = DownloadManager::create();
};

TEST_F(Manager, PauseAndCancelRequests) {
  row("active", DownloadStatus::active);
  row("done", DownloadStatus::completed);
  EXPECT_FALSE(manager->control_flag("active"));

  manager->pause(*db, "done");  // not pausable: nothing changes
  EXPECT_FALSE(manager->control_flag("done"));
  EXPECT_EQ(status_of("done"), DownloadStatus::completed);
  manager->pause(*db, "ghost");
  EXPECT_FALSE(manager->control_flag("ghost"));

  manager->pause(*db, "active");
  EXPECT_EQ(manager->control_flag("active"), DownloadStatus::paused);
  EXPECT_EQ(status_of("active"), DownloadStatus::paused);

  // The order of the two calls is the point: the cancel replaces the pause recorded above, but the
  // pause after it must not replace the cancel.
  manager->cancel(*db, "active");
  manager->pause(*db, "active");  // a cancel is never replaced by a pause
  EXPECT_EQ(manager->control_flag("active"), DownloadStatus::cancelled);
  EXPECT_EQ(status_of("active"), DownloadStatus::cancelled);

  manager->cancel(*db, "done");  // any status becomes cancelled
  EXPECT_EQ(status_of("done"), DownloadStatus::cancelled);
  manager->cancel(*db, "ghost");  // no row: still recorded
  EXPECT_EQ(manager->control_flag("ghost"), DownloadStatus::cancelled);
}

// The second argument says whether a resume started the run. A recorded pause stops an ordinary
// start and stays; a resume removes it and gets nullopt, which lets it run. A cancel stops both.
TEST_F(Manager, StartCheckConsumesOnlyAPauseForAResume) {
  row("a", DownloadStatus::active);
  manager->pause(*db, "a");
  EXPECT_EQ(manager->take_start_request("a", false), DownloadStatus::paused);
  EXPECT_EQ(manager->control_flag("a"), DownloadStatus::paused);  // kept
  EXPECT_EQ(manager->take_start_request("a", true), std::nullopt);
  EXPECT_EQ(manager->control_flag("a"), std::nullopt);  // consumed

  manager->cancel(*db, "a");
  EXPECT_EQ(manager->take_start_request("a", true), DownloadStatus::cancelled);
  EXPECT_EQ(manager->take_start_request("a", false), DownloadStatus::cancelled);
  EXPECT_EQ(manager->control_flag("a"), DownloadStatus::cancelled);  // never consumed
}

TEST_F(Manager, StartRefusesUnpinnedAndReusesUnfinished) {
  // The inner catch checks the message and throws again, because EXPECT_THROW has to see the
  // exception as well.
  EXPECT_THROW(
      {
        try {
          manager->start(*db, "m", "q", "u", target("f.gguf"), "", 10);
        } catch (const std::exception& e) {
          EXPECT_EQ(std::string(e.what()), kChecksumNotPinned);
          throw;
        }
      },
      std::exception);

  auto first = manager->start(*db, "m", "q", "u", target("f.gguf"), " " + kPin, 10);
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.record.status, DownloadStatus::active);
  EXPECT_EQ(first.record.sha256_expected, " " + kPin);  // kept as the catalog gives it
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "models"));

  // The existing row comes back even though this pin lacks the leading space of the first one, so
  // the reuse does not depend on the pin's exact text.
  for (DownloadStatus s : {DownloadStatus::active, DownloadStatus::paused, DownloadStatus::queued}) {
    db->set_download_status(first.record.id, s);
    auto again = manager->start(*db, "m", "q", "u", target("f.gguf"), kPin, 10);
    EXPECT_FALSE(again.created);
    EXPECT_EQ(again.record.id, first.record.id);
  }
  for (DownloadStatus s : {DownloadStatus::completed, DownloadStatus::failed, DownloadStatus::cancelled,
                           DownloadStatus::quarantined}) {
    // The newest row is expected first in the list. Each turn ends that row, so no unfinished one
    // is left and the start makes another: 1 row from before and 4 from here give the 5 checked
    // below.
    auto newest = db->list_downloads().front();
    db->set_download_status(newest.id, s);
    auto again = manager->start(*db, "m", "q", "u", target("f.gguf"), kPin, 10);
    EXPECT_TRUE(again.created);
    EXPECT_NE(again.record.id, newest.id);
  }
  EXPECT_EQ(db->list_downloads().size(), 5u);
}

// A partial file is kept as long as it does not exceed the total: 10 of 10 bytes count as
// received, while 12 of 10 are deleted and the count is 0. A total of 0 sets no limit, so there
// all 12 bytes are kept.
TEST_F(Manager, StartKeepsOrDropsThePartialFileAndChecksSpace) {
  testing::write_file(target("exact.gguf"), "0123456789");
  auto exact = manager->start(*db, "m", "q", "u", target("exact.gguf"), kPin, 10);
  EXPECT_EQ(exact.record.received_bytes, 10u);

  testing::write_file(target("long.gguf"), "0123456789AB");
  auto longer = manager->start(*db, "m", "q", "u", target("long.gguf"), kPin, 10);
  EXPECT_EQ(longer.record.received_bytes, 0u);
  EXPECT_FALSE(std::filesystem::exists(target("long.gguf")));

  testing::write_file(target("zero.gguf"), "0123456789AB");
  auto unsized = manager->start(*db, "m", "q", "u", target("zero.gguf"), kPin, 0);
  EXPECT_EQ(unsized.record.received_bytes, 12u);

  try {
    // Nothing lies at this target, so the whole 1 << 62 bytes are still needed, which is the
    // number in the message. The shift is done in 64 bits because an int could not hold it.
    manager->start(*db, "m", "q", "u", target("huge.gguf"), kPin, std::uint64_t{1} << 62);
    ADD_FAILURE() << "no refusal";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Insufficient disk: need 4611686018427387904 more bytes, "))
        << e.what();
  }
}

TEST_F(Manager, ResumeRefusals) {
  row("active", DownloadStatus::active, "/t/a");
  row("failed-alone", DownloadStatus::failed, "/t/b");
  // Has the same target as the active row, so resuming it would let two runs write one file; the
  // row with a target of its own is accepted.
  row("failed-busy", DownloadStatus::failed, "/t/a");
  struct Case {
    std::string id;
    std::string error;  // empty: accepted
  } cases[] = {
      {"ghost", std::string(kDownloadNotFound)},
      {"active", std::string(kDownloadNotPaused)},
      {"failed-busy", std::string(kTargetBusy)},
      {"failed-alone", ""},
  };
  for (const auto& c : cases) {
    try {
      manager->prepare_resume(*db, c.id);
      // Reached only when nothing was thrown, so a case that expects a refusal fails here.
      EXPECT_EQ(c.error, "") << c.id;
      EXPECT_EQ(status_of(c.id), DownloadStatus::active);
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error) << c.id;
    }
  }
}

TEST_F(Manager, WorkerLockRunsOneHolderAtATime) {
  Runtime rt(4);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  auto body = [&]() -> boost::asio::awaitable<void> {
    auto lock = manager->worker_lock("id", co_await boost::asio::this_coro::executor);
    auto hold = co_await lock->acquire();
    most = std::max(most.load(), ++inside);
    // Keeps the lock long enough for the other runs to arrive while it is taken; without the wait
    // they might pass one after another by chance, and a maximum of 1 would prove little.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await t.async_wait(boost::asio::use_awaitable);
    --inside;
    ++done;
  };
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) rt.spawn(body());
    co_await body();
    // The four spawned runs are not awaited and use this test's locals by reference, so the block
    // may not end before all five have counted themselves in done.
    while (done < 5) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
  }());
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(inside.load(), 0);
  // Five calls with the same id have shared one lock instead of adding one each.
  EXPECT_EQ(manager->worker_lock_count(), 1u);
}

}  // namespace
}  // namespace varno
