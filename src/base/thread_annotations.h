// Clang's thread-safety attributes, so the compiler checks which lock guards
// what (-Wthread-safety). Other compilers see nothing.
#pragma once

#if defined(__clang__)
// Under Clang, each macro below expands to the named attribute, which -Wthread-safety then checks.
#define QV_THREAD_ANNOTATION_(x) __attribute__((x))
#else
// Other compilers get an empty expansion, so annotated code builds unchanged but unchecked.
#define QV_THREAD_ANNOTATION_(x)
#endif

#define CAPABILITY(x) QV_THREAD_ANNOTATION_(capability(x))
#define SCOPED_CAPABILITY QV_THREAD_ANNOTATION_(scoped_lockable)
#define GUARDED_BY(x) QV_THREAD_ANNOTATION_(guarded_by(x))
#define PT_GUARDED_BY(x) QV_THREAD_ANNOTATION_(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QV_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QV_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define EXCLUSIVE_LOCKS_REQUIRED(...) QV_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
// A function marked with this must be entered without the named lock held, as Logger's handler
// Write is before it locks its mutex.
#define LOCKS_EXCLUDED(...) QV_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define EXCLUSIVE_LOCK_FUNCTION(...) QV_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define EXCLUSIVE_TRYLOCK_FUNCTION(...) QV_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define UNLOCK_FUNCTION(...) QV_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define ASSERT_EXCLUSIVE_LOCK(...) QV_THREAD_ANNOTATION_(assert_capability(__VA_ARGS__))
// Turns the analysis off for one function.
#define NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION_(no_thread_safety_analysis)
