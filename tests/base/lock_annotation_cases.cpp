// Planted lock faults for scripts/thread_safety_check.py --cases: never linked into a program. Built
// with VARNO_LOCK_CASE=0 it must pass the analysis; each case below plants one fault that the analysis
// must report with the text after the case number.
//
// case 1: reading variable 'count_' requires holding mutex 'mu_'
// case 2: writing variable 'count_' requires holding mutex 'mu_' exclusively
// case 3: calling function 'bump' requires holding mutex 'mu_' exclusively
// case 4: cannot call function 'reset' while mutex 'mu_' is held
// case 5: acquiring mutex 'mu_' that is already held
// case 6: reading variable 'ready_' requires holding mutex 'mu_'
// case 7: reading the value pointed to by 'slot_' requires holding mutex 'mu_'
// case 8: calling function 'bump' requires holding mutex 'mu_' exclusively
// case 9: releasing mutex 'mu_' that was not held
#include <condition_variable>

#include "base/mutex.h"

namespace varno {

class Counter {
 public:
  int read() {
#if VARNO_LOCK_CASE == 1
    return count_;  // no lock
#else
    MutexLock lock(mu_);
    return count_;
#endif
  }

  void add_twice() {
    MutexLock lock(mu_);
    bump();
    lock.unlock();
#if VARNO_LOCK_CASE == 2
    ++count_;  // after the unlock
#endif
    lock.lock();
    bump();
  }

  void bump_alone() {
#if VARNO_LOCK_CASE == 3
    bump();  // needs the lock held
#else
    MutexLock lock(mu_);
    bump();
#endif
  }

  void reset() VARNO_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    count_ = 0;
  }

  void reset_held() {
#if VARNO_LOCK_CASE == 4
    MutexLock lock(mu_);
#endif
    reset();
  }

  void bump_nested() {
    MutexLock lock(mu_);
#if VARNO_LOCK_CASE == 5
    MutexLock again(mu_);
#endif
    bump();
  }

  void wait_ready() {
    MutexLock lock(mu_);
#if VARNO_LOCK_CASE == 6
    lock.wait(cv_, [this] { return ready_; });  // the predicate does not say that it runs under mu_
#else
    lock.wait(cv_, [this]() VARNO_REQUIRES(mu_) { return ready_; });
#endif
    lock.wait_for(cv_, std::chrono::milliseconds(1), [this]() VARNO_REQUIRES(mu_) { return ready_; });
  }

  int slot_value() {
#if VARNO_LOCK_CASE == 7
    return *slot_;
#else
    MutexLock lock(mu_);
    return *slot_;
#endif
  }

  void bump_if(bool wanted) {
    MutexLock lock(mu_);
    if (wanted) {
#if VARNO_LOCK_CASE == 8
      lock.unlock();  // released on one path only
#endif
    }
    bump();
  }

  void bump_unlocked() {
    MutexLock lock(mu_);
    bump();
    lock.unlock();
#if VARNO_LOCK_CASE == 9
    lock.unlock();  // twice
#endif
  }

 private:
  void bump() VARNO_REQUIRES(mu_) {
    ++count_;
  }

  Mutex mu_;
  std::condition_variable cv_;
  int count_ VARNO_GUARDED_BY(mu_) = 0;
  bool ready_ VARNO_GUARDED_BY(mu_) = false;
  int* slot_ VARNO_PT_GUARDED_BY(mu_) = &count_;
};

}  // namespace varno
