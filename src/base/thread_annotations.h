// Lock annotations that Clang's thread-safety analysis (-Wthread-safety) checks at compile time: which
// lock guards a field, which lock a function needs held, which lock a function takes. Under any other
// compiler they expand to nothing. The annotated lock types are in base/mutex.h; std::mutex itself
// carries no annotations, so a field guarded by one cannot be checked.
//
//   Mutex mu_;
//   int count_ VARNO_GUARDED_BY(mu_);      // read or written only with mu_ held
//   void bump() VARNO_REQUIRES(mu_);       // the caller holds mu_
//   void reset() VARNO_EXCLUDES(mu_);      // takes mu_ itself: the caller must not hold it
#pragma once

#if defined(__clang__)
#define VARNO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VARNO_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks (`name` is how diagnostics call them, e.g. "mutex").
#define VARNO_CAPABILITY(name) VARNO_THREAD_ANNOTATION(capability(name))
// An RAII type that holds a lock from its construction to its destruction (or to its unlock()).
#define VARNO_SCOPED_CAPABILITY VARNO_THREAD_ANNOTATION(scoped_lockable)

// A field read or written only with the lock held.
#define VARNO_GUARDED_BY(lock) VARNO_THREAD_ANNOTATION(guarded_by(lock))
// A pointer field whose target is read or written only with the lock held.
#define VARNO_PT_GUARDED_BY(lock) VARNO_THREAD_ANNOTATION(pt_guarded_by(lock))

// A function called only with the locks held (it neither takes nor releases them).
#define VARNO_REQUIRES(...) VARNO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the locks and returns holding them (empty on a lock type's own lock()).
#define VARNO_ACQUIRE(...) VARNO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that releases locks it was called with (empty on a lock type's own unlock()).
#define VARNO_RELEASE(...) VARNO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that takes the locks itself, so a caller must not already hold them.
#define VARNO_EXCLUDES(...) VARNO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Leaves a function out of the analysis; for the rare function it cannot follow, with a comment why.
#define VARNO_NO_THREAD_SAFETY_ANALYSIS VARNO_THREAD_ANNOTATION(no_thread_safety_analysis)
