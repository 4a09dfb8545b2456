// The lock types of the program: a `Mutex` (std::mutex with annotations, so that fields marked
// VARNO_GUARDED_BY it are checked by Clang's thread-safety analysis) and the `MutexLock` that holds it for
// a scope. Same behaviour and cost as std::mutex and std::unique_lock; neither is recursive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace varno {

class VARNO_CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VARNO_ACQUIRE() { mu_.lock(); }
  void unlock() VARNO_RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a `Mutex` from construction to destruction; `unlock()` and `lock()` release and take it again in
// between. The waits release the mutex while they sleep and hold it again when they return, as
// std::condition_variable's do; a predicate that reads guarded fields is a lambda marked
// VARNO_REQUIRES(the mutex).
class VARNO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VARNO_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() VARNO_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() VARNO_RELEASE() { lock_.unlock(); }
  void lock() VARNO_ACQUIRE() { lock_.lock(); }

  // Waits on `cv` until `ready()` is true.
  template <typename Predicate>
  void wait(std::condition_variable& cv, Predicate ready) {
    cv.wait(lock_, std::move(ready));
  }
  // Waits on `cv` until `ready()` is true or `limit` has passed; the last value of `ready()`.
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& limit,
                Predicate ready) {
    return cv.wait_for(lock_, limit, std::move(ready));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace varno
