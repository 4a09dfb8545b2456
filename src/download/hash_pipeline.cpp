/*
 * Passes a fixed set of buffers round between the owner thread and one hashing thread. submit()
 * queues the filled buffer and takes a free one, while run() feeds queued buffers to the digest,
 * empties them and returns them to the free list. One condition variable signals every change of
 * state, so each waiter rechecks its own condition. The digest is complete for the submitted data
 * only after drain() has returned.
 */
#include "download/hash_pipeline.h"

namespace varno {

HashPipeline::HashPipeline(Sha256& digest, std::size_t buffer_count, std::size_t buffer_size)
    : digest_(digest) {
  current_ = std::make_unique<std::vector<char>>();
  current_->reserve(buffer_size);
  // Counts from 1 because current_ is already one of the buffers: a count of 3 puts two in the
  // free list.
  for (std::size_t i = 1; i < buffer_count; ++i) {
    auto b = std::make_unique<std::vector<char>>();
    b->reserve(buffer_size);
    free_.push_back(std::move(b));
  }
  thread_ = std::thread([this] { run(); });
}

HashPipeline::~HashPipeline() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void HashPipeline::submit() {
  if (current_->empty()) return;
  MutexLock lock(mu_);
  full_.push_back(std::move(current_));
  cv_.notify_all();
  // This wait is the brake on the transfer: when hashing falls behind, the owner stops here until
  // a buffer comes back.
  lock.wait(cv_, [this]() VARNO_REQUIRES(mu_) { return !free_.empty() || failure_; });
  if (failure_) std::rethrow_exception(failure_);
  current_ = std::move(free_.front());
  free_.pop_front();
}

void HashPipeline::drain() {
  MutexLock lock(mu_);
  lock.wait(cv_, [this]() VARNO_REQUIRES(mu_) { return (full_.empty() && !busy_) || failure_; });
  if (failure_) std::rethrow_exception(failure_);
}

void HashPipeline::run() {
  MutexLock lock(mu_);
  while (true) {
    lock.wait(cv_, [this]() VARNO_REQUIRES(mu_) { return stop_ || !full_.empty(); });
    if (stop_) return;
    auto buffer = std::move(full_.front());
    full_.pop_front();
    // Set before the lock is released, because full_ may now be empty while this buffer is still
    // unhashed; drain() needs both facts.
    busy_ = true;
    lock.unlock();
    try {
      digest_.update(buffer->data(), buffer->size());
    } catch (...) {
      lock.lock();
      // Stays set after the thread has ended, so later submit() and drain() calls rethrow it
      // instead of waiting for a thread that is gone.
      failure_ = std::current_exception();
      busy_ = false;
      cv_.notify_all();
      return;
    }
    buffer->clear();
    lock.lock();
    free_.push_back(std::move(buffer));
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace varno
