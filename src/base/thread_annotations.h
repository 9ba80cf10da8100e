// Clang's thread-safety annotations: which mutex guards which state, checked at compile time by
// -Wthread-safety. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define PROCTOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Expands to nothing, so annotated declarations still compile where the attributes are unknown.
#define PROCTOR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PROCTOR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PROCTOR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PROCTOR_THREAD_ANNOTATION(guarded_by(x))
// Guards the object a pointer points to, whereas GUARDED_BY guards the variable itself.
#define PT_GUARDED_BY(x) PROCTOR_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) PROCTOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) PROCTOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PROCTOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PROCTOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the mutex, typically because the function locks it itself.
#define EXCLUDES(...) PROCTOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) PROCTOR_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS PROCTOR_THREAD_ANNOTATION(no_thread_safety_analysis)
// Tells the analysis that the mutex is held from here on, without acquiring it.
#define ASSERT_CAPABILITY(x) PROCTOR_THREAD_ANNOTATION(assert_capability(x))
