/*
 * Checks how download records are stored, listed and updated. Tests write through db_ and use the
 * raw connection to read the stored form or to plant values the methods would not write. Both
 * connections share one file, so whatever sql() plants is what the next db_ read has to cope with.
 * Expected times are worked out from kT0, whose nanosecond part makes lost precision visible.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "base/error.h"
#include "db/database.h"
#include "db_fixture.h"

namespace varno {
namespace {

using namespace std::chrono_literals;
using testing::DbTest;

// 2026-03-01T09:15:07.123456789Z
const Timestamp kT0 = Timestamp(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1).time_since_epoch() +
                                9h + 15min + 7s + 123456789ns);

// Leaves error, throughput_bps and eta_seconds unset, so its result also serves as the case with
// absent optional fields. updated_at is one second after the start, a known value to compare later
// writes with.
DownloadRecord record(std::string id, Timestamp started) {
  DownloadRecord r;
  r.id = std::move(id);
  r.model_id = "qwen2.5-7b";
  r.quant_label = "Q4_K_M";
  r.url = "https://hub.example/qwen/resolve/main/q4.gguf";
  r.target_path = "/models/q4.gguf";
  r.total_bytes = 4'683'073'536;
  r.received_bytes = 0;
  r.sha256_expected = "ab12";
  r.status = DownloadStatus::active;
  r.started_at = started;
  r.updated_at = started + 1s;
  return r;
}

TEST_F(DbTest, DownloadRoundTripKeepsEveryFieldAndStoresU64AsSameBitI64) {
  DownloadRecord full = record("d1", kT0);
  // SQLite integers are signed 64-bit, so values beyond that range are stored by their bit
  // pattern: 2^64 - 1 becomes -1, 2^64 - 2 becomes -2.
  full.total_bytes = std::numeric_limits<std::uint64_t>::max();
  full.received_bytes = 1ull << 63;
  full.error = "connection reset";
  full.throughput_bps = 12'345'678;
  full.eta_seconds = std::numeric_limits<std::uint64_t>::max() - 1;
  DownloadRecord bare = record("d2", kT0 + 1h);  // optional fields absent

  db_->upsert_download(full);
  db_->upsert_download(bare);
  EXPECT_EQ(db_->get_download("d1"), full);
  EXPECT_EQ(db_->get_download("d2"), bare);
  EXPECT_EQ(db_->get_download("nope"), std::nullopt);

  EXPECT_EQ(get("SELECT total_bytes FROM downloads WHERE id = 'd1'").getInt64(), -1);
  EXPECT_EQ(get("SELECT eta_seconds FROM downloads WHERE id = 'd1'").getInt64(), -2);
  EXPECT_EQ(get("SELECT started_at FROM downloads WHERE id = 'd1'").getString(),
            "2026-03-01T09:15:07.123456789+00:00");
  EXPECT_EQ(get("SELECT status FROM downloads WHERE id = 'd1'").getString(), "active");
  EXPECT_TRUE(get("SELECT error IS NULL AND eta_seconds IS NULL FROM downloads WHERE id = 'd2'").getInt());

  // Same id again: every column is overwritten.
  bare.id = "d1";
  // bare has no error, throughput or estimate, so equality also proves that the first write's
  // values are cleared, not merged.
  db_->upsert_download(bare);
  EXPECT_EQ(db_->get_download("d1"), bare);
}

TEST_F(DbTest, DownloadsListNewestStartFirst) {
  // Inserted in neither ascending nor descending order, so insertion order cannot pass for
  // sorting; the 1 ms gap needs more than whole seconds.
  db_->upsert_download(record("mid", kT0));
  db_->upsert_download(record("old", kT0 - 24h));
  db_->upsert_download(record("new", kT0 + 1ms));
  std::vector<std::string> ids;
  for (const auto& r : db_->list_downloads()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "mid", "old"}));
}

TEST_F(DbTest, StatusTextsMapBothWaysAndAnythingElseReadsQueued) {
  const std::pair<DownloadStatus, std::string_view> kStatuses[] = {
      {DownloadStatus::queued, "queued"},           {DownloadStatus::active, "active"},
      {DownloadStatus::paused, "paused"},           {DownloadStatus::completed, "completed"},
      {DownloadStatus::failed, "failed"},           {DownloadStatus::cancelled, "cancelled"},
      {DownloadStatus::quarantined, "quarantined"},
  };
  db_->upsert_download(record("d", kT0));
  int order = 0;
  for (auto [status, text] : kStatuses) {
    // Ties the enum's numbers to the table's order, from queued = 0 to quarantined = 6.
    EXPECT_EQ(static_cast<int>(status), order++) << text;
    db_->set_download_status("d", status);
    EXPECT_EQ(get("SELECT status FROM downloads").getString(), text);
    EXPECT_EQ(db_->get_download("d")->status, status) << text;
  }
  // Matching is exact: a capital letter, an empty text or a trailing space is enough to fall back
  // to queued.
  for (const char* stored : {"Active", "", "QUARANTINED", "paused "}) {
    sql(std::string("UPDATE downloads SET status = '") + stored + "'");
    EXPECT_EQ(db_->get_download("d")->status, DownloadStatus::queued) << stored;
  }
}

TEST_F(DbTest, StoredTimesReadWithAnyOffsetAndUnparseableTextReadsAsNow) {
  db_->upsert_download(record("d", kT0));
  // Both texts mean 09:15:07 UTC, since 10:15:07 at +01:00 is an hour ahead. Neither has a
  // fraction, hence kT0 less its nanoseconds.
  sql("UPDATE downloads SET started_at = '2026-03-01 09:15:07Z', updated_at = '2026-03-01T10:15:07+01:00'");
  auto r = db_->get_download("d");
  EXPECT_EQ(r->started_at, kT0 - 123456789ns);
  EXPECT_EQ(r->updated_at, kT0 - 123456789ns);

  sql("UPDATE downloads SET started_at = 'yesterday'");
  // Taken before the read, so that the substituted time must fall between two clock readings.
  Timestamp before = now_utc();
  auto listed = db_->list_downloads();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_GE(listed[0].started_at, before);
  EXPECT_LE(listed[0].started_at, now_utc());
}

TEST_F(DbTest, StatusAndProgressWritesKeepTheErrorAndIgnoreUnknownIds) {
  db_->upsert_download(record("d", kT0));
  db_->mark_download_failed("d", "checksum mismatch");
  auto failed = db_->get_download("d");
  EXPECT_EQ(failed->status, DownloadStatus::failed);
  EXPECT_EQ(failed->error, "checksum mismatch");
  EXPECT_GT(failed->updated_at, kT0 + 1s);

  db_->set_download_status("d", DownloadStatus::queued);
  db_->update_download_progress("d", 1000, DownloadStatus::active, 500, 7);
  auto resumed = db_->get_download("d");
  // Leaving the failed state does not clear the error; status and progress writes touch other
  // columns.
  EXPECT_EQ(resumed->error, "checksum mismatch");
  EXPECT_EQ(resumed->received_bytes, 1000u);
  EXPECT_EQ(resumed->status, DownloadStatus::active);
  EXPECT_EQ(resumed->throughput_bps, 500u);
  EXPECT_EQ(resumed->eta_seconds, 7u);
  // An absent estimate overwrites the stored 7 instead of leaving it in place.
  db_->update_download_progress("d", 2000, DownloadStatus::completed, 0, std::nullopt);
  EXPECT_EQ(db_->get_download("d")->eta_seconds, std::nullopt);

  // Comparing the whole list with this copy shows that writes to an unknown id neither add a row
  // nor alter this one.
  DownloadRecord before = *db_->get_download("d");
  db_->set_download_status("ghost", DownloadStatus::paused);
  db_->mark_download_failed("ghost", "x");
  db_->update_download_progress("ghost", 1, DownloadStatus::active, 1, 1);
  EXPECT_EQ(db_->list_downloads(), std::vector<DownloadRecord>{before});
}

TEST_F(DbTest, RowWithWrongStorageClassFailsItsReadAndTheWholeList) {
  db_->upsert_download(record("good", kT0));
  db_->upsert_download(record("bad", kT0 + 1s));
  // Text that does not look like a number stays TEXT even in an INTEGER column, so the row is
  // stored but cannot be read as a record.
  sql("UPDATE downloads SET total_bytes = 'lots' WHERE id = 'bad'");
  try {
    db_->list_downloads();
    ADD_FAILURE() << "listed";
  } catch (const Error& e) {
    // Columns are counted from 0, so total_bytes, the sixth, is column 5.
    EXPECT_EQ(std::string(e.what()), "invalid type of column 5: expected INTEGER, found TEXT");
  }
  EXPECT_THROW(db_->get_download("bad"), Error);
  // The failed reads leave the handle usable.
  EXPECT_EQ(db_->get_download("good")->id, "good");
}

}  // namespace
}  // namespace varno
