/*
 * Bytes from a descriptor become capped, valid UTF-8 lines, handed to a callback on the reader's
 * own thread. The constructor makes two pipes before it starts that thread: a byte in the first
 * wakes the poll in `run` and ends its loop, while the second carries no data and tells
 * `wait_for_end` by its hang-up that the thread is done. `run` owns the input descriptor and the
 * splitter, so the pipes are all the two threads share.
 */
#include "platform/line_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/error.h"
#include "base/utf8.h"
#include "platform/deadline.h"
#include "platform/os_error.h"

namespace varno::platform {

namespace {

// `s` without a UTF-8 sequence that the cut left incomplete at its end.
void drop_partial_sequence(std::string& s) {
  // Looks back at most four bytes for the last one that is not a continuation byte (10xxxxxx). For
  // a string ending in E2 82, `start` is at E2 and `want` is 3, but two bytes are there, so both
  // go; a complete E2 82 AC stays.
  size_t start = s.size();
  for (size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) != 0x80) {
      start = s.size() - back;
      break;
    }
  }
  if (start == s.size()) return;
  const auto lead = static_cast<unsigned char>(s[start]);
  const size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (start + want > s.size()) s.resize(start);
}

}  // namespace

void LineSplitter::feed(std::string_view bytes, const Callback& on_line) {
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    // One byte over the bound is kept: it may be the CR of a CR LF ending.
    const size_t room = max_line_ + 1 - std::min(max_line_ + 1, line_.size());
    // With `max_line_` 4, "abcd\r\n" keeps five bytes and `emit` drops the CR; "abcdef\n" keeps
    // "abcde", sets `cut_`, and `emit` trims it to "abcd".
    line_.append(piece.substr(0, room));
    if (piece.size() > room) cut_ = true;
    if (newline == std::string_view::npos) return;
    emit(on_line);
    bytes.remove_prefix(newline + 1);
  }
}

void LineSplitter::finish(const Callback& on_line) {
  if (!line_.empty() || cut_) emit(on_line);
}

void LineSplitter::emit(const Callback& on_line) {
  std::string line = std::move(line_);
  line_.clear();
  // In a cut line the last byte kept did not stand right before the LF, so a CR there is content.
  if (!cut_ && !line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > max_line_) {
    line.resize(max_line_);
    drop_partial_sequence(line);
  }
  cut_ = false;
  on_line(is_valid_utf8(line) ? std::move(line) : to_valid_utf8(line));
}

LineReader::LineReader(UniqueFd fd, LineSplitter::Callback on_line, size_t max_line) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Error("line reader: pipe: " + system_text(errno));
  wake_read_.reset(fds[0]);
  wake_write_.reset(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Error("line reader: pipe: " + system_text(errno));
  ended_read_.reset(fds[0]);
  // The thread gets the only write end; a copy kept here would hold back the hang-up.
  UniqueFd ended_write(fds[1]);
  thread_ = std::thread(&LineReader::run, this, std::move(fd), std::move(on_line), max_line,
                        std::move(ended_write));
}

LineReader::~LineReader() {
  stop();
}

void LineReader::join() {
  if (thread_.joinable()) thread_.join();
}

bool LineReader::wait_for_end(std::chrono::milliseconds limit) const {
  const auto deadline = deadline_after(limit);
  pollfd p{ended_read_.get(), POLLIN, 0};
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int r = ::poll(&p, 1, poll_timeout(left));
    // Nothing is written to this pipe, so an answer means its write end closed; later calls then
    // return at once.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    if (r == 0 && left <= kLongestPoll) return false;  // else the limit reaches past this poll
  }
}

void LineReader::stop() {
  if (!thread_.joinable()) return;
  if (wake_write_.valid()) {
    const char c = 1;
    (void)!::write(wake_write_.get(), &c, 1);
  }
  thread_.join();
}

void LineReader::run(UniqueFd fd, LineSplitter::Callback on_line, size_t max_line, UniqueFd ended) {
  (void)ended;  // closed as this ends, after the last line was handed on
  LineSplitter splitter(max_line);
  char buf[16384];
  try {
    while (true) {
      pollfd fds[2] = {{fd.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Looked at before the input, so a writer that never pauses cannot hold up `stop`.
      if (fds[1].revents != 0) break;  // stop requested
      if (fds[0].revents != 0) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // End of file and a read error both leave the loop, so `finish` still hands on a partial
        // last line.
        if (n <= 0) break;
        splitter.feed(std::string_view(buf, static_cast<size_t>(n)), on_line);
      }
    }
    splitter.finish(on_line);
  } catch (...) {
    // The callback threw: stop reading; the pipe closes with `fd`.
  }
}

}  // namespace varno::platform
