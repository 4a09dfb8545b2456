// Download runs against the local file server: real SQLite file, real HTTP, real files.
#include "download/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "base/runtime.h"
#include "db/database.h"
#include "download/download_manager.h"
#include "download/file_server.h"
#include "download/launch_resume.h"
#include "support/bytes.h"
#include "support/eventually.h"
#include "support/faults.h"
#include "support/gguf_writer.h"
#include "support/temp_home.h"

namespace varno {
namespace {

namespace fs = std::filesystem;
using testing::digest_of;
using testing::eventually;
using testing::pattern;
using testing::read_file;
using testing::write_file;

// How long a download of these tests may take to reach the state a test waits for.
constexpr std::chrono::seconds kWait{15};

// Follows a download run from its database row over HTTP to the file under models_. A test adds a
// row, calls run() and then compares the row, the file, the installed models, the network log and
// the requests the server saw. The query in a row's URL tells the server how to misbehave, such as
// to slow down, stall or cut the body short.
class Worker : public ::testing::Test {
 protected:
  Worker() {
    // A small GGUF file with an architecture, padded with tensor data to about 1.5 MiB.
    model_ = testing::GgufWriter()
                 .kv("general.architecture", testing::gguf_string("llama"))
                 .tensor_data(pattern(1536 * 1024, 7))
                 .bytes();
    write_file(served_.path() / "model.gguf", model_);
    write_file(served_.path() / "slow.bin", pattern(2 << 20, 3));
  }

  // Writes the row without the manager's start(), so a test can give it a size or pin that does
  // not fit the file. The counter in the id lets several rows share one target, which is how a
  // later run finds what an earlier one left on disk.
  DownloadRecord add_row(const std::string& url_path, std::uint64_t total, std::string pin,
                         const std::string& name = "model.gguf",
                         DownloadStatus status = DownloadStatus::active) {
    DownloadRecord r;
    r.id = "dl-" + name + "-" + std::to_string(rows_++);
    r.model_id = "acme/model";
    r.quant_label = "Q4";
    r.url = server_.url(url_path);
    r.target_path = (models_ / name).string();
    r.total_bytes = total;
    r.sha256_expected = std::move(pin);
    r.status = status;
    r.started_at = now_utc();
    r.updated_at = r.started_at;
    db_->upsert_download(r);
    return r;
  }
  DownloadRecord model_row(const std::string& query = "") {
    return add_row("/model.gguf" + query, model_.size(), digest_of(model_));
  }
  // Reads the row afresh and changes just its address, so the status and counts of an earlier run
  // are kept. This is how a download that failed on a faulty URL gets a working one.
  void set_url(const std::string& id, const std::string& url_path) {
    auto r = db_->get_download(id).value();
    r.url = server_.url(url_path);
    db_->upsert_download(r);
  }
  DownloadRecord row(const std::string& id) { return db_->get_download(id).value(); }
  // Returns when the run has ended, so the row can be checked straight away. With resume set, the
  // run counts as started by a resume and does not stop at a recorded pause.
  void run(const std::string& id, bool resume = false) {
    rt_.block_on(run_download(rt_, id, manager_, db_, resume));
  }
  // For tests that must act during the transfer. The thread uses the fixture, so it has to be
  // joined before the test ends.
  std::thread run_in_background(const std::string& id) {
    return std::thread([this, id] { run(id); });
  }
  std::uint64_t size_on_disk(const DownloadRecord& r) {
    std::error_code ec;
    // On failure file_size returns the largest possible value, not 0, so the error code decides; a
    // missing file then counts as 0 bytes.
    auto n = fs::file_size(r.target_path, ec);
    return ec ? 0 : n;
  }

  testing::TempHome home_;
  testing::TempDir served_;
  testing::FileServer server_{served_.path()};
  fs::path models_ = home_.path() / "models";
  std::shared_ptr<Database> db_ = Database::open_file(home_.path() / "varno.db");
  // The short idle timeout lets a stalled transfer fail after 2 seconds, and its length appears in
  // the error text that the failure table expects.
  std::shared_ptr<DownloadManager> manager_ = DownloadManager::create(
      {.connect_timeout = std::chrono::seconds(5), .idle_timeout = std::chrono::seconds(2)});
  Runtime rt_{2};
  std::string model_;
  int rows_ = 0;

  // The manager's start() would create this folder, but the rows here do not pass through it.
  void SetUp() override { fs::create_directories(models_); }
};

TEST_F(Worker, DownloadsVerifiesAndInstalls) {
  const auto r = model_row();
  run(r.id);

  const auto done = row(r.id);
  EXPECT_EQ(done.status, DownloadStatus::completed);
  EXPECT_EQ(done.received_bytes, model_.size());
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_EQ(done.eta_seconds, std::nullopt);
  EXPECT_EQ(read_file(r.target_path), model_);

  auto installed = db_->list_installed();
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].path, r.target_path);
  EXPECT_EQ(installed[0].model_id, "acme/model");
  EXPECT_EQ(installed[0].bytes, model_.size());
  EXPECT_EQ(installed[0].sha256, digest_of(model_));
  EXPECT_EQ(installed[0].source, ModelSource::downloaded);
  EXPECT_EQ(installed[0].architecture, "llama");

  auto log = db_->list_net_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].url, r.url);
  EXPECT_EQ(log[0].purpose, "download");
  // The log row of a file download keeps 0 here, although the whole model has arrived; the size is
  // found in the download's own row.
  EXPECT_EQ(log[0].bytes_in, 0u);
  EXPECT_EQ(log[0].status, 200);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].range, std::nullopt);

  // A second download of the same file: complete on disk, so no request; the installed row keeps its id.
  auto again = model_row();
  run(again.id);
  EXPECT_EQ(row(again.id).status, DownloadStatus::completed);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(db_->list_net_log().size(), 1u);
  auto reinstalled = db_->list_installed();
  ASSERT_EQ(reinstalled.size(), 1u);
  EXPECT_EQ(reinstalled[0].id, installed[0].id);
}

TEST_F(Worker, ContinuesAPartialFile) {
  struct Case {
    std::string query;
    std::uint64_t partial;
  } cases[] = {
      {"", 100000},                // 206: appended after the bytes on disk
      {"?ranges=ignore", 100000},  // 200 to a range: rewritten from the first byte
      {"", model_.size() + 5},     // longer than pinned: deleted, fetched whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + std::to_string(c.partial));
    // The log is emptied for each case, so the single request counted below belongs to this one.
    server_.clear_requests();
    const auto r = model_row(c.query);
    // For the over-long case min() takes the whole model and the next line adds 5 bytes, so the
    // file begins correctly and is wrong only in its length.
    std::string partial = model_.substr(0, std::min<size_t>(c.partial, model_.size()));
    if (c.partial > model_.size()) partial += std::string(c.partial - model_.size(), 'x');
    write_file(r.target_path, partial);
    run(r.id);
    EXPECT_EQ(row(r.id).status, DownloadStatus::completed);
    EXPECT_EQ(read_file(r.target_path), model_);
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // With 100000 bytes on disk the request asks for "bytes=100000-", even when the server then
    // ignores it. The over-long file is gone before the request is made, so that one has no Range
    // header.
    const bool ranged = c.partial < model_.size();
    EXPECT_EQ(requests[0].range,
              ranged ? std::optional<std::string>("bytes=" + std::to_string(c.partial) + "-") : std::nullopt);
    fs::remove(r.target_path);
  }
}

TEST_F(Worker, ChecksumDecidesBetweenInstallAndQuarantine) {
  std::string upper = digest_of(model_);
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto good = add_row("/model.gguf", model_.size(), " " + upper + "\n");
  run(good.id);
  EXPECT_EQ(row(good.id).status, DownloadStatus::completed);
  // Both traces of the good run must go: a complete file on disk would spare the second run its
  // request, and a remaining installed row would hide whether the bad file was installed.
  fs::remove(good.target_path);
  db_->delete_installed(db_->list_installed().at(0).id);

  const auto bad = add_row("/model.gguf", model_.size(), std::string(64, '0'));
  run(bad.id);
  const auto quarantined = row(bad.id);
  EXPECT_EQ(quarantined.status, DownloadStatus::quarantined);
  EXPECT_EQ(quarantined.error, std::nullopt);
  EXPECT_FALSE(fs::exists(bad.target_path));
  // The rejected bytes are kept whole under a new name, so nothing at the target path can be taken
  // for a finished model.
  EXPECT_EQ(read_file(bad.target_path + ".quarantine"), model_);
  EXPECT_TRUE(db_->list_installed().empty());
}

TEST_F(Worker, FailuresMarkTheRowAndKeepWhatWasWritten) {
  // What stays on disk is what was accepted before the failure. One byte too many leaves the size
  // plus 1, since the excess is noticed after writing; an answer starting at the wrong byte is
  // refused before writing, so the 1000 bytes from before remain. Too many redirects give no final
  // answer, so no status is logged and the note carries the reason.
  struct Case {
    std::string url_path;
    std::uint64_t partial;     // bytes already on disk
    std::string error_prefix;  // of the row's error
    std::optional<std::uint16_t> logged_status;
    std::uint64_t left_on_disk;
  } cases[] = {
      {"/model.gguf?status=404", 0, "HTTP 404 Not Found", 404, 0},
      {"/model.gguf?status=503", 0, "HTTP 503 Service Unavailable", 503, 0},
      {"/model.gguf?extra=1", 0, "origin sent more than the signed size", 200, model_.size() + 1},
      {"/model.gguf?truncate_after=300000", 0, "transfer closed", 200, 300000},
      {"/model.gguf?stall_after=200000", 0, "no data received for 2 s", 200, 200000},
      {"/model.gguf?range_shift=7", 1000, "partial answer does not start at byte 1000", 206, 1000},
      {"/redirect/11/model.gguf", 0, "Maximum (10) redirects followed", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url_path);
    const auto r = model_row();
    set_url(r.id, c.url_path);
    // The cases share one target, and a file left by the case before would be continued instead of
    // fetched from the start.
    fs::remove(r.target_path);
    if (c.partial) write_file(r.target_path, model_.substr(0, c.partial));
    const auto logged_before = db_->list_net_log().size();
    run(r.id);

    const auto failed = row(r.id);
    EXPECT_EQ(failed.status, DownloadStatus::failed);
    EXPECT_TRUE(failed.error && failed.error->starts_with(c.error_prefix)) << failed.error.value_or("(none)");
    EXPECT_EQ(size_on_disk(r), c.left_on_disk);
    auto log = db_->list_net_log();
    ASSERT_EQ(log.size(), logged_before + 1);
    // The log is read as newest first, so index 0 is the row this run has just added.
    EXPECT_EQ(log[0].status, c.logged_status);
    if (!c.logged_status) {
      EXPECT_TRUE(log[0].note && log[0].note->starts_with("failed: "));
    }
    EXPECT_TRUE(db_->list_installed().empty());
  }
}

// With every descriptor taken, the file request cannot get its connection's socket, nor the resolver of
// a host name its descriptor pair: the row and the network log name the want of descriptors, not a
// server that refused or a resolver that did not start. The next run, with descriptors free, downloads
// the file.
TEST_F(Worker, ARequestRefusedADescriptorSaysSo) {
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {server_.url("/model.gguf"), "opening a connection failed: Too many open files"},
      {"http://files.invalid:" + std::to_string(server_.port()) + "/model.gguf",
       "resolving the host name failed: Too many open files"},
  };
  std::string first;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = model_row();
    // The address is set whole because set_url() would put the local server in front of it, and
    // the second case needs a host name that has to be resolved.
    r.url = c.url;
    db_->upsert_download(r);
    if (first.empty()) first = r.id;
    {
      // The inner scope gives the descriptors back before the results are read, so only the run
      // itself has to do without them.
      testing::DescriptorsUsedUp used_up;
      ASSERT_TRUE(used_up.in_force());
      run(r.id);
    }
    const auto failed = row(r.id);
    EXPECT_EQ(failed.status, DownloadStatus::failed);
    EXPECT_EQ(failed.error, c.error);
    const auto log = db_->list_net_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].status, std::nullopt);
    EXPECT_EQ(log[0].note, "failed: " + c.error);
  }
  // Repeats the first case, whose address is the local server; names under .invalid never resolve,
  // so the second could not succeed even now.
  run(first, true);
  EXPECT_EQ(row(first).status, DownloadStatus::completed);
  EXPECT_EQ(read_file(row(first).target_path), model_);
}

TEST_F(Worker, FailedRunsResumeFromTheFileOnDisk) {
  // A body that breaks off is resumable: the next run asks for the rest.
  const auto cut = model_row("?truncate_after=300000");
  run(cut.id);
  ASSERT_EQ(row(cut.id).status, DownloadStatus::failed);
  // Takes the truncation out of the address; the 300000 bytes already on disk stay and set the
  // start of the next range.
  set_url(cut.id, "/model.gguf");
  server_.clear_requests();
  run(cut.id, true);
  EXPECT_EQ(row(cut.id).status, DownloadStatus::completed);
  EXPECT_EQ(read_file(cut.target_path), model_);
  EXPECT_EQ(server_.requests().at(0).range, "bytes=300000-");

  // A body shorter than the pinned size that ends normally is a failure too, not a quarantine.
  fs::remove(cut.target_path);
  // The digest is right and only the total is 10 bytes too high, so the size check has to catch
  // this, not the checksum.
  const auto short_body = add_row("/model.gguf", model_.size() + 10, digest_of(model_));
  run(short_body.id);
  EXPECT_EQ(row(short_body.id).status, DownloadStatus::failed);
  EXPECT_EQ(row(short_body.id).error, "download ended early: " + std::to_string(model_.size()) + " of " +
                                          std::to_string(model_.size() + 10) + " bytes received");
  EXPECT_EQ(size_on_disk(short_body), model_.size());

  // The size guard's long file is dropped by the next run, which starts from the first byte.
  fs::remove(cut.target_path);
  const auto over = model_row("?extra=1");
  run(over.id);
  ASSERT_EQ(row(over.id).status, DownloadStatus::failed);
  // Three redirects are within the limit of 10, so this run also shows that redirects are followed
  // to the file.
  set_url(over.id, "/redirect/3/model.gguf");
  server_.clear_requests();
  run(over.id, true);
  EXPECT_EQ(row(over.id).status, DownloadStatus::completed);
  EXPECT_EQ(server_.requests().at(0).range, std::nullopt);
}

TEST_F(Worker, PauseMidStreamThenResumeContinues) {
  const std::string slow = read_file(served_.path() / "slow.bin");
  // 2097152 bytes at 600000 a second take about 3.5 seconds, which leaves time to pause in the
  // middle.
  const auto r = add_row("/slow.bin?rate=600000", slow.size(), digest_of(slow), "slow.bin");
  auto worker = run_in_background(r.id);
  // Waits for the first progress in the row, so the pause meets a running transfer and not one
  // that has yet to start.
  ASSERT_TRUE(eventually([&] { return row(r.id).received_bytes > 0; }, kWait));
  manager_->pause(*db_, r.id);
  worker.join();

  const auto paused = row(r.id);
  EXPECT_EQ(paused.status, DownloadStatus::paused);
  const auto kept = size_on_disk(r);
  // The count in the row may lag behind the file. The size of the file is what matters, as the
  // resumed request below starts from it.
  EXPECT_GE(kept, paused.received_bytes);
  EXPECT_LT(kept, slow.size());
  // The kept bytes must be an exact beginning of the file, because the resumed run appends to them
  // without fetching them again.
  EXPECT_EQ(read_file(r.target_path), slow.substr(0, kept));

  // A worker not started by resume obeys the pause request again.
  run(r.id);
  EXPECT_EQ(row(r.id).status, DownloadStatus::paused);

  // Makes the paused row active again before the run; the address is changed after it, so the row
  // is written back with that new status.
  manager_->prepare_resume(*db_, r.id);
  set_url(r.id, "/slow.bin");
  server_.clear_requests();
  run(r.id, true);
  EXPECT_EQ(row(r.id).status, DownloadStatus::completed);
  EXPECT_EQ(read_file(r.target_path), slow);
  EXPECT_EQ(server_.requests().at(0).range, "bytes=" + std::to_string(kept) + "-");
  // The resumed run has used up the pause request, so it cannot stop a later run.
  EXPECT_FALSE(manager_->control_flag(r.id));
}

TEST_F(Worker, CancelReachesAStalledTransferAndStays) {
  const std::string slow = read_file(served_.path() / "slow.bin");
  // At this rate the 700000 bytes take about 1.2 seconds, and then the server falls silent. The
  // cancel has to arrive within the idle timeout of 2 seconds, or the run would end as failed
  // instead.
  const auto r =
      add_row("/slow.bin?rate=600000&stall_after=700000", slow.size(), digest_of(slow), "slow.bin");
  auto worker = run_in_background(r.id);
  ASSERT_TRUE(eventually([&] { return row(r.id).received_bytes > 0; }, kWait));
  // Wait into the stall, until the server has sent the 700000 bytes it sends: no byte arrives now, so
  // only the transfer's own polling sees the cancel.
  ASSERT_TRUE(eventually(
      [&] {
        const auto requests = server_.requests();
        return !requests.empty() && requests.back().sent >= 700000;
      },
      kWait));
  manager_->cancel(*db_, r.id);
  worker.join();
  EXPECT_EQ(row(r.id).status, DownloadStatus::cancelled);
  EXPECT_EQ(row(r.id).error, std::nullopt);
  // A cancel ends the run but leaves the partial file where it is.
  EXPECT_GT(size_on_disk(r), 0u);

  server_.clear_requests();
  run(r.id, true);  // a cancel request is never consumed
  EXPECT_EQ(row(r.id).status, DownloadStatus::cancelled);
  // The recorded cancel is checked before the transfer, so even a run started as a resume sends
  // nothing.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Worker, MissingRowWritesNothing) {
  // An id without a row ends the run before any request, and no row is made up to carry a failure.
  run("no-such-download");
  EXPECT_TRUE(db_->list_downloads().empty());
  EXPECT_TRUE(db_->list_net_log().empty());
}

TEST_F(Worker, UnreadableHeaderInstallsWithoutArchitecture) {
  const std::string blob = pattern(50000, 9);
  write_file(served_.path() / "blob.bin", blob);
  // The bytes match their pin, and that is enough to install the file; a header that cannot be
  // read leaves the architecture empty and does not fail the download.
  const auto r = add_row("/blob.bin", blob.size(), digest_of(blob), "blob.gguf");
  run(r.id);
  EXPECT_EQ(row(r.id).status, DownloadStatus::completed);
  ASSERT_EQ(db_->list_installed().size(), 1u);
  EXPECT_EQ(db_->list_installed()[0].architecture, std::nullopt);
}

// The header is read beside the transfer once half the file is written; one longer than that, still
// arriving then, is read from the finished file.
TEST_F(Worker, HeaderStillArrivingWhenReadBesideTheTransferIsReadAtTheEnd) {
  // The name of 1 MiB comes before the architecture, and 256 KiB of tensor data follow. Half of
  // the roughly 1.25 MiB file therefore ends inside the name, so a read at that point cannot reach
  // the architecture yet.
  const std::string model = testing::GgufWriter()
                                .kv("general.name", testing::gguf_string(std::string(1 << 20, 'n')))
                                .kv("general.architecture", testing::gguf_string("qwen2"))
                                .tensor_data(pattern(256 * 1024, 5))
                                .bytes();
  write_file(served_.path() / "long-header.gguf", model);
  const auto r =
      add_row("/long-header.gguf?rate=4000000", model.size(), digest_of(model), "long-header.gguf");
  run(r.id);
  EXPECT_EQ(row(r.id).status, DownloadStatus::completed);
  ASSERT_EQ(db_->list_installed().size(), 1u);
  EXPECT_EQ(db_->list_installed()[0].architecture, "qwen2");
}

TEST_F(Worker, LaunchResumesOnlyQueuedAndActiveRows) {
  const std::string blob = pattern(40000, 11);
  write_file(served_.path() / "blob.bin", blob);
  std::map<DownloadStatus, std::string> ids;
  for (DownloadStatus s :
       {DownloadStatus::queued, DownloadStatus::active, DownloadStatus::paused, DownloadStatus::completed,
        DownloadStatus::failed, DownloadStatus::cancelled, DownloadStatus::quarantined}) {
    // Each row gets a file name made from its status number, so the two runs do not write to the
    // same target and no row finds another's file.
    ids[s] = add_row("/blob.bin", blob.size(), digest_of(blob),
                     "f" + std::to_string(static_cast<int>(s)) + ".gguf", s)
                 .id;
  }
  // This may return while the downloads are still running, so the results are waited for below.
  rt_.block_on(resume_downloads_on_launch(rt_, db_, manager_));
  ASSERT_TRUE(eventually([&] { return db_->list_installed().size() == 2; }, kWait));
  // Waited for separately, since a model can be listed as installed a moment before its row says
  // completed.
  ASSERT_TRUE(eventually(
      [&] {
        return row(ids[DownloadStatus::queued]).status == DownloadStatus::completed &&
               row(ids[DownloadStatus::active]).status == DownloadStatus::completed;
      },
      kWait));
  for (DownloadStatus s : {DownloadStatus::paused, DownloadStatus::completed, DownloadStatus::failed,
                           DownloadStatus::cancelled, DownloadStatus::quarantined}) {
    // A failed row is left alone as well: launch takes up interrupted downloads but does not retry
    // ones that have ended.
    EXPECT_EQ(row(ids[s]).status, s);
  }
  // One request for each of the two resumed rows shows that the other five did not even contact
  // the server.
  EXPECT_EQ(server_.requests().size(), 2u);
}

}  // namespace
}  // namespace varno
