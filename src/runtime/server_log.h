// The last output lines of the inference server, shared by the `RuntimeManager` and the reader threads
// of each started server. Safe to use from any thread: every call takes the log's own lock once, and
// that lock is never held while another lock is taken.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace varno {

class ServerLog {
 public:
  static constexpr std::size_t kMaxLines = 200;

  // Appends one line (without its line end), then drops the oldest lines beyond kMaxLines.
  void append(std::string line);
  void clear();
  // The last `n` lines (all of them when fewer), oldest first.
  std::vector<std::string> last(std::size_t n) const;
  std::size_t size() const;

 private:
  mutable Mutex mu_;
  // State below is protected by mu_.
  std::deque<std::string> lines_ VARNO_GUARDED_BY(mu_);
};

}  // namespace varno
