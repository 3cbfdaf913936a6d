// Marks that let Clang's thread-safety analysis check what a comment would otherwise only say:
// which mutex guards a field, which lock a function needs held or must not hold. Under another
// compiler they expand to nothing. Clang builds of the tree turn the analysis on (-Wthread-safety).
//
//   class Counter {
//    public:
//     void Add() EXCLUDES(mu_) {
//       MutexLock lock(&mu_);
//       AddLocked();
//     }
//    private:
//     void AddLocked() REQUIRES(mu_) { ++n_; }
//     Mutex mu_;
//     int n_ GUARDED_BY(mu_) = 0;
//   };
#pragma once

#if defined(__clang__)
#define OM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OM_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a mutex).
#define CAPABILITY(name) OM_THREAD_ANNOTATION(capability(name))
// A type whose object holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY OM_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only while the lock is held.
#define GUARDED_BY(mu) OM_THREAD_ANNOTATION(guarded_by(mu))
// A pointer whose target is read or written only while the lock is held.
#define PT_GUARDED_BY(mu) OM_THREAD_ANNOTATION(pt_guarded_by(mu))
// The caller must hold the lock(s).
#define REQUIRES(...) OM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the lock(s): the function takes them itself.
#define EXCLUDES(...) OM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes the lock and returns holding it.
#define ACQUIRE(...) OM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function releases the lock the caller held.
#define RELEASE(...) OM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the lock when it returns `result`.
#define TRY_ACQUIRE(...) OM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function checks at run time that the lock is held; the analysis trusts it afterwards.
#define ASSERT_CAPABILITY(x) OM_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the lock.
#define RETURN_CAPABILITY(x) OM_THREAD_ANNOTATION(lock_returned(x))
// Leaves the function out of the analysis; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS OM_THREAD_ANNOTATION(no_thread_safety_analysis)
