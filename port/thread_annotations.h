// Clang's thread-safety analysis (-Wthread-safety): the lock discipline
// stated where the compiler checks it (which lock guards a field, which lock
// a function needs). Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define QIV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QIV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QIV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QIV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QIV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QIV_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) QIV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QIV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QIV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QIV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QIV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QIV_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS QIV_THREAD_ANNOTATION(no_thread_safety_analysis)
