// Clang's thread-safety annotations (-Wthread-safety): the lock a field needs is written on the
// field, and the compiler checks every access. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define VORLA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORLA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VORLA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VORLA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VORLA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VORLA_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VORLA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VORLA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VORLA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VORLA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VORLA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VORLA_THREAD_ANNOTATION(no_thread_safety_analysis)
