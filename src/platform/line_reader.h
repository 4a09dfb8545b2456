// Reading a child's output pipe line by line. `LineSplitter` turns bytes into lines; `LineReader` runs
// one on its own thread over a pipe and calls back once per line until end of file.
// A `LineSplitter` belongs to one thread. A `LineReader`'s callback runs on the reader's thread; the
// `LineReader` itself is driven by its owner's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/process.h"

namespace varno::platform {

inline constexpr size_t kDefaultMaxLine = 64 * 1024;

// Splits on LF and drops one CR right before it. A line longer than `max_line` bytes is cut to its
// first `max_line` bytes (at a character boundary) and the rest up to the next LF is dropped, so a
// child that never ends a line costs bounded memory. Bytes that are not UTF-8 become U+FFFD, so every
// line handed on is valid UTF-8.
class LineSplitter {
 public:
  using Callback = std::function<void(std::string line)>;

  explicit LineSplitter(size_t max_line = kDefaultMaxLine) : max_line_(max_line) {}

  void feed(std::string_view bytes, const Callback& on_line);
  // At end of input: the last line when it had no LF.
  void finish(const Callback& on_line);

 private:
  void emit(const Callback& on_line);

  size_t max_line_;
  std::string line_;
  bool cut_ = false;  // bytes of the current line were dropped at the bound
};

class LineReader {
 public:
  // Starts the reader thread over `fd`; `on_line` is called on that thread for every line and must
  // not throw (an exception ends the reading).
  LineReader(UniqueFd fd, LineSplitter::Callback on_line, size_t max_line = kDefaultMaxLine);
  // Stops reading (see `stop`) and joins the thread.
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Waits until the reader has seen end of file (the writer closed the pipe) and handed on every line.
  void join();
  // The same with a time limit, without joining: true once the reader has ended (end of file, a stop
  // or an error) and handed on every line it read.
  bool wait_for_end(std::chrono::milliseconds limit) const;
  // Makes the reader give up without waiting for end of file (for a writer that keeps the pipe open),
  // and joins it. What was read so far is handed on, a partial last line included; what is still in
  // the pipe is not.
  void stop();

 private:
  void run(UniqueFd fd, LineSplitter::Callback on_line, size_t max_line, UniqueFd ended);

  UniqueFd wake_read_;
  UniqueFd wake_write_;
  UniqueFd ended_read_;  // hangs up once the thread let go of the write end, as it ends
  std::thread thread_;
};

}  // namespace varno::platform
