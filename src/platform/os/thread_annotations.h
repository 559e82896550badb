#pragma once

// Clang's thread-safety attributes: which lock guards which data, and which functions take or
// expect a lock. Clang checks them with -Wthread-safety; every other compiler sees nothing.
//   CAPABILITY(name)      a class that is a lock (Mutex)
//   SCOPED_CAPABILITY     a class whose object holds a lock for its lifetime (MutexLock)
//   GUARDED_BY(mu)        a field read or written only while mu is held
//   PT_GUARDED_BY(mu)     what a pointer field points at, read or written only while mu is held
//   REQUIRES(mu...)       a function called with mu held (it neither takes nor releases it)
//   ACQUIRE / RELEASE     a function that takes / releases the lock
//   EXCLUDES(mu...)       a function called without mu held (it takes mu itself)
//   ASSERT_CAPABILITY(mu) a function that tells the analysis that mu is held from here on
//   RETURN_CAPABILITY(mu) a function that returns (a reference to) mu
//   NO_THREAD_SAFETY_ANALYSIS  a function the analysis skips; say in a comment why

#if defined(__clang__)
#define BRIVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BRIVEL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BRIVEL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BRIVEL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BRIVEL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BRIVEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) BRIVEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) BRIVEL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) BRIVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) BRIVEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) BRIVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) BRIVEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) BRIVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) BRIVEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BRIVEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) BRIVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) BRIVEL_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) BRIVEL_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS BRIVEL_THREAD_ANNOTATION(no_thread_safety_analysis)
