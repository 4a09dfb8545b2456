/*
 * Carries one download from the bytes already on disk to a verified, installed model. The job is
 * itself the sink of the HTTP client: the head decides whether to append or start over, body
 * pieces are gathered into blocks that are written and then hashed on a second thread, and the
 * return values tell the client whether to go on. Pause, cancel and shutdown end the transfer
 * quietly, while other failures leave as exceptions. After the last byte, the blocks must be
 * written and their hashing drained before the digest is finished and compared.
 */
#include "download/download_job.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sha256.h"
#include "base/time.h"
#include "base/uuid.h"
#include "db/database.h"
#include "db/net_log.h"
#include "download/download_manager.h"
#include "download/hash_pipeline.h"
#include "download/header_read_ahead.h"
#include "download/http_status.h"
#include "gguf/gguf.h"
#include "net/http_client.h"
#include "platform/file_io.h"
#include "platform/os_error.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace varno {
namespace {

constexpr std::size_t kWriteBuffer = 256 << 10;
constexpr std::size_t kWriteBuffers = 32;
constexpr auto kTickInterval = std::chrono::milliseconds(501);
constexpr std::string_view kOversizeRow = "origin sent more than the signed size";
// The model's header is read beside the transfer once this much of the file is written (or half the
// file, when that is less): model headers take a few megabytes.
constexpr std::uint64_t kHeaderReadAfter = 32 << 20;

std::string system_error_text(const std::string& path, int err) {
  return path + ": " + platform::system_text(err);
}

// The size of the file at `path`, 0 when it cannot be read.
std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// The first byte position of a "bytes FIRST-LAST/LENGTH" content range.
std::optional<std::uint64_t> content_range_start(std::string_view value) {
  // For "bytes 1000-1999/5000" the loop stops at '-' with start 1000 and digits 4. A missing
  // number, or a number not followed by '-', gives none.
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  std::uint64_t start = 0;
  std::size_t digits = 0;
  for (char c : value) {
    if (c < '0' || c > '9') break;
    // Tested before the multiplication, so that start * 10 + 9 still fits in 64 bits.
    if (start > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    start = start * 10 + static_cast<std::uint64_t>(c - '0');
    ++digits;
  }
  if (digits == 0 || digits >= value.size() || value[digits] != '-') return std::nullopt;
  return start;
}

std::uint64_t throughput_of(std::uint64_t bytes, double seconds) {
  // Written as a negation so that NaN is caught along with zero and negative times.
  if (!(seconds > 0)) return 0;
  const double rate = static_cast<double>(bytes) / seconds;
  if (std::isnan(rate) || rate <= 0) return 0;
  // Converting a double beyond the integer's range is undefined, so such a rate is capped first.
  if (rate >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(rate);
}

class DownloadJob final : public FetchSink {
 public:
  explicit DownloadJob(const DownloadJobContext& ctx)
      : ctx_(ctx), row_(ctx.row), db_(*ctx.db), manager_(*ctx.manager), target_(row_.target_path) {}

  // Closes the descriptor on the paths that leave by an exception; after a normal end fd_ is
  // already -1.
  ~DownloadJob() override { close_file(); }

  void run() {
    std::uint64_t offset = file_size_or_zero(target_);
    // A file longer than the pinned size cannot be a partial copy of it, so the transfer starts
    // again from byte 0. A total of 0 means the size is unknown and skips this test.
    if (row_.total_bytes != 0 && offset > row_.total_bytes) {
      std::error_code ec;
      fs::remove(target_, ec);
      offset = 0;
    }
    offset_ = offset;
    received_ = offset;

    // The file already has its full length: no request is made, and the digest is taken from the
    // disk instead of the stream.
    if (row_.total_bytes != 0 && offset >= row_.total_bytes) {
      header_.emplace(target_);
      verify(sha256_file(target_));
      return;
    }
    // The part already on disk is hashed once here; the rest is hashed as it arrives.
    if (offset != 0) hash_file_prefix(target_, offset, digest_);
    // Hashing a large prefix can take a while, so shutdown is checked again before a request is
    // opened.
    if (ctx_.shutting_down()) return;

    const FetchResult result = manager_.client().get(row_.url, offset, *this);
    // The job's own refusal or stop is looked at before result.error, so ending the transfer on
    // purpose is not reported as a network failure.
    if (refusal_) throw Error(*refusal_);
    if (stopped_) return;
    if (result.error) {
      // Without an answer on_head did not run, so the network-log row is written here, with no
      // status. With an answer that row exists already, and what remains is to save the buffered
      // bytes for a later resume.
      if (!result.answered) {
        insert_net_log(ctx_.db, "GET", row_.url, "download", 0, 0, std::nullopt, "failed: " + *result.error);
        db_.mark_download_failed(row_.id, *result.error);
      } else {
        flush();
      }
      throw Error(*result.error);
    }
    // The order matters: flush() hands over the last, partly filled block, drain() waits for the
    // hashing thread to be done with digest_, and then the digest can be finished.
    flush();
    if (pipeline_) pipeline_->drain();
    // A delayed write error may first show up in close, so its result counts. The exchange clears
    // fd_ beforehand, which keeps the destructor from closing the descriptor twice.
    if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0)
      throw Error(system_error_text(row_.target_path, errno));
    if (row_.total_bytes != 0 && received_ < row_.total_bytes) {
      throw Error(fmt::format("download ended early: {} of {} bytes received", received_, row_.total_bytes));
    }
    verify(digest_.finish());
  }

 private:
  bool on_head(const ResponseHead& head) override {
    // Logged before the status is judged, so refused answers leave a row too.
    insert_net_log(ctx_.db, "GET", row_.url, "download", 0, 0, static_cast<std::uint16_t>(head.status),
                   std::nullopt);
    if (head.status < 200 || head.status > 299) return refuse(http_status_message(head.status));
    if (head.status == 206) {
      // The body is appended, so it must begin exactly where the file ends. With 1000 bytes on
      // disk, an answer starting at 900 would repeat 100 bytes and spoil the file.
      const auto start = head.content_range ? content_range_start(*head.content_range) : std::nullopt;
      if (!start || *start != offset_) {
        return refuse(fmt::format("partial answer does not start at byte {} (Content-Range: {})", offset_,
                                  head.content_range.value_or("none")));
      }
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    // Count, digest, row and file must all return to zero together; a digest still holding the old
    // prefix would fail the checksum.
    if (head.status == 200 && offset_ != 0) {
      // The server ignored the range: start over from the first byte.
      received_ = 0;
      digest_.reset();
      db_.update_download_progress(row_.id, 0, DownloadStatus::active, 0, std::nullopt);
      flags |= O_TRUNC;
    } else {
      flags |= O_APPEND;
    }
    fd_ = ::open(target_.c_str(), flags, 0644);
    if (fd_ < 0) throw Error(system_error_text(row_.target_path, errno));
    pipeline_.emplace(digest_, kWriteBuffers, kWriteBuffer);
    // For a 40 MiB model the header is read at 20 MiB, for a 4 GiB one at 32 MiB.
    header_read_at_ =
        row_.total_bytes != 0 ? std::min(kHeaderReadAfter, row_.total_bytes / 2) : kHeaderReadAfter;
    start_time_ = Clock::now();
    last_tick_ = start_time_;
    // Bytes from earlier runs are left out of the rate, which would otherwise look far too high
    // after a resume.
    start_count_ = received_;
    return true;
  }

  bool on_body(std::string_view piece) override {
    if (auto request = manager_.control_flag(row_.id)) return stop_for(*request);
    // Written in large blocks; each block is hashed on the pipeline's thread once it is written.
    for (std::string_view rest = piece; !rest.empty();) {
      std::vector<char>& buffer = pipeline_->current();
      // A full block is written when more bytes need its room. A 600 KiB piece arriving at an
      // empty buffer causes two writes of 256 KiB and leaves 88 KiB waiting. current() is asked
      // again after flush(), because submitting may change which buffer is being filled.
      if (buffer.size() == kWriteBuffer) flush();
      const std::size_t n = std::min(rest.size(), kWriteBuffer - pipeline_->current().size());
      pipeline_->current().insert(pipeline_->current().end(), rest.begin(), rest.begin() + n);
      rest.remove_prefix(n);
    }
    received_ += piece.size();
    // received_ includes the resumed part, so a run resumed past the mark starts the header read
    // at its first piece. The flush puts the counted bytes into the file before the reader opens
    // it.
    if (!header_ && received_ >= header_read_at_) {
      flush();
      header_.emplace(target_);
    }

    if (row_.total_bytes != 0 && received_ > row_.total_bytes) {
      flush();
      // The row gets the short fixed text, the exception the byte counts. The file is left too
      // long, which makes the next run delete it and start over.
      db_.mark_download_failed(row_.id, std::string(kOversizeRow));
      throw Error(fmt::format("{} ({} > {}) \u2014 aborted", kOversizeRow, received_, row_.total_bytes));
    }

    const auto now = Clock::now();
    if (now - last_tick_ >= kTickInterval) {
      flush();  // the row never claims more than the file holds
      const double elapsed = std::chrono::duration<double>(now - start_time_).count();
      const std::uint64_t gained = received_ > start_count_ ? received_ - start_count_ : 0;
      const std::uint64_t rate = throughput_of(gained, elapsed);
      std::optional<std::uint64_t> eta;
      // Example: a run that began at 1,000,000 bytes and holds 3,000,000 after 4 s has a rate of
      // 500,000; with a total of 5,000,000 the remaining 2,000,000 take 4 s. A rate of 0 leaves
      // the estimate empty.
      if (rate > 0) eta = (row_.total_bytes > received_ ? row_.total_bytes - received_ : 0) / rate;
      // A pause or cancel may have arrived since the check at the top and set the row already;
      // writing "active" would hide it.
      if (!manager_.control_flag(row_.id)) {
        db_.update_download_progress(row_.id, received_, DownloadStatus::active, rate, eta);
      }
      last_tick_ = now;
    }
    return true;
  }

  bool keep_going() override {
    if (ctx_.shutting_down()) {
      // The buffered bytes are saved and the row is left alone, so it still says what it said
      // before the shutdown.
      flush();
      stopped_ = true;
      return false;
    }
    if (auto request = manager_.control_flag(row_.id)) return stop_for(*request);
    return true;
  }

  // A pause or cancel request: what was accepted stays in the file, the row takes the request.
  bool stop_for(DownloadStatus request) {
    // Must come before close_file(), since flush() does nothing once fd_ is -1 and the buffered
    // bytes would be lost.
    flush();
    close_file();
    db_.set_download_status(row_.id, request);
    stopped_ = true;
    return false;
  }

  // An answer the worker does not take: the row is failed with `message` before the run fails.
  bool refuse(std::string message) {
    db_.mark_download_failed(row_.id, message);
    // Kept for run(), which throws it once the client has returned.
    refusal_ = std::move(message);
    return false;
  }

  void verify(const std::string& digest) {
    // Asked here and again before the install, because a request can arrive while the file is
    // being hashed or compared; either way no model is installed.
    if (auto request = manager_.control_flag(row_.id)) {
      db_.set_download_status(row_.id, *request);
      return;
    }
    if (!checksum_matches(row_.sha256_expected, digest)) {
      std::error_code ec;
      // Moves the bad file off the target path, so a later download does not resume from it. The
      // quarantined status survives the exception below, as the worker's error rule changes just
      // queued and active rows.
      fs::rename(target_, fs::path(row_.target_path + ".quarantine"), ec);
      db_.set_download_status(row_.id, DownloadStatus::quarantined);
      throw Error(
          fmt::format("SHA-256 mismatch: expected {}, got {} (quarantined)", row_.sha256_expected, digest));
    }
    if (auto request = manager_.control_flag(row_.id)) {
      db_.set_download_status(row_.id, *request);
      return;
    }
    InstalledModel model;
    auto existing = db_.find_installed_by_path(row_.target_path);
    // A path that was installed before keeps its id, so references to that model stay valid.
    model.id = existing ? existing->id : new_uuid_v4();
    model.model_id = row_.model_id;
    model.quant_label = row_.quant_label;
    model.path = row_.target_path;
    model.bytes = row_.total_bytes;
    model.sha256 = digest;
    model.source = ModelSource::downloaded;
    model.installed_at = now_utc();
    // header_ is empty when a model of unknown size ended before the 32 MiB mark; the architecture
    // is then read from the finished file.
    model.architecture = header_ ? header_->architecture() : gguf_read_architecture(target_);
    // The installed row first: "completed" is never shown for a download with nothing installed.
    db_.upsert_installed(model);
    db_.update_download_progress(row_.id, received_, DownloadStatus::completed, 0, std::nullopt);
  }

  // Writes the block being filled and hands it to the hashing thread.
  void flush() {
    if (!pipeline_ || pipeline_->current().empty() || fd_ < 0) return;
    std::error_code ec;
    // Written before it is submitted: after submit() the block belongs to the hashing side.
    platform::write_all(fd_, std::string_view(pipeline_->current().data(), pipeline_->current().size()), ec);
    if (ec) throw Error(system_error_text(row_.target_path, ec.value()));
    pipeline_->submit();
  }

  void close_file() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  // Held by reference, as is the row inside it, so the context must outlive the job.
  const DownloadJobContext& ctx_;
  const DownloadRecord& row_;
  Database& db_;
  DownloadManager& manager_;
  const fs::path target_;

  int fd_ = -1;
  Sha256 digest_;
  std::optional<HashPipeline> pipeline_;  // after digest_: it feeds it
  std::uint64_t header_read_at_ = 0;
  std::optional<HeaderReadAhead> header_;  // once enough of the file is written
  std::uint64_t offset_ = 0;
  // Counts accepted bytes, including those still in the buffer, so it can run ahead of the file
  // until flush().
  std::uint64_t received_ = 0;
  std::uint64_t start_count_ = 0;
  Clock::time_point start_time_{};
  Clock::time_point last_tick_{};
  bool stopped_ = false;
  std::optional<std::string> refusal_;
};

}  // namespace

void run_download_job(const DownloadJobContext& ctx) {
  DownloadJob job(ctx);
  job.run();
}

}  // namespace varno
