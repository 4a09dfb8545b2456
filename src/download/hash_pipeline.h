// Buffered file writes with the SHA-256 taken on a thread of its own: the transferring thread fills a
// buffer, writes it to the file and hands it to the hashing thread, then goes on with a free buffer, so
// hashing runs beside receiving instead of after it. Buffers are hashed in the order they are handed on.
// One owner thread calls every method; the hashing thread is internal.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/sha256.h"

namespace varno {

class HashPipeline {
 public:
  // `digest` must outlive the pipeline; nothing else may feed it while the pipeline runs.
  HashPipeline(Sha256& digest, std::size_t buffer_count, std::size_t buffer_size);
  ~HashPipeline();  // stops the hashing thread; buffers not yet hashed are dropped
  HashPipeline(const HashPipeline&) = delete;
  HashPipeline& operator=(const HashPipeline&) = delete;

  // The buffer being filled; its capacity is the buffer size.
  std::vector<char>& current() { return *current_; }
  // Hands the current buffer (when not empty) to the hashing thread and takes a free one, waiting
  // while none is free.
  void submit();
  // Waits until every buffer handed on has been hashed; rethrows a hashing failure.
  void drain();

 private:
  void run();

  Sha256& digest_;
  std::unique_ptr<std::vector<char>> current_;

  Mutex mu_;
  std::condition_variable cv_;
  // State below is protected by `mu_`.
  std::deque<std::unique_ptr<std::vector<char>>> full_ VARNO_GUARDED_BY(mu_);
  std::deque<std::unique_ptr<std::vector<char>>> free_ VARNO_GUARDED_BY(mu_);
  bool busy_ VARNO_GUARDED_BY(mu_) = false;  // the hashing thread holds a buffer
  bool stop_ VARNO_GUARDED_BY(mu_) = false;
  std::exception_ptr failure_ VARNO_GUARDED_BY(mu_);

  std::thread thread_;  // last: started once the state above exists
};

}  // namespace varno
