#pragma once
// Lock duties that Clang's thread-safety analysis (-Wthread-safety) checks
// at compile time: which mutex guards a field, which a function needs held
// or must not hold, which it takes or gives back. Other compilers see
// nothing of them.
//
// They speak of capabilities: platform::Mutex and platform::SharedMutex
// (platform/mutex.h) are the ones of this program; libstdc++'s own mutexes
// carry no annotations, so the analysis cannot see them held.
//
// One limit to know: GUARDED_BY in a record nested in the owner of the
// mutex (a listener's Worker, an engine thread's Job) names that record's
// own member, not the owner's, so such fields say in a comment which mutex
// guards them, and the owner's functions that touch them are REQUIRES.

#if defined(__clang__)
#define LARKSPIRE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LARKSPIRE_THREAD_ANNOTATION(x)
#endif

// A type whose objects are capabilities (a mutex), named `x` in warnings.
#define CAPABILITY(x) LARKSPIRE_THREAD_ANNOTATION(capability(x))
// An object that holds a capability for its lifetime (a scoped lock).
#define SCOPED_CAPABILITY LARKSPIRE_THREAD_ANNOTATION(scoped_lockable)

// The field is read and written only with `x` held.
#define GUARDED_BY(x) LARKSPIRE_THREAD_ANNOTATION(guarded_by(x))
// What the pointer (or smart pointer) field points to is used only with
// `x` held; the pointer itself is not guarded.
#define PT_GUARDED_BY(x) LARKSPIRE_THREAD_ANNOTATION(pt_guarded_by(x))

// Mutexes to be taken in this order.
#define ACQUIRED_BEFORE(...) LARKSPIRE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) LARKSPIRE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller must hold the capabilities (exclusively / at least shared).
#define REQUIRES(...) LARKSPIRE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) LARKSPIRE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes the capabilities and returns with them held; without
// arguments, the object's own (a mutex's Lock, a scoped lock's relock).
#define ACQUIRE(...) LARKSPIRE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) LARKSPIRE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))

// The function gives the capabilities back; the caller held them.
#define RELEASE(...) LARKSPIRE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) LARKSPIRE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) LARKSPIRE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))

// The function takes the capabilities when it returns `result`.
#define TRY_ACQUIRE(...) LARKSPIRE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) \
  LARKSPIRE_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The caller must not hold the capabilities (the function takes them).
#define EXCLUDES(...) LARKSPIRE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function checks at run time that the capability is held, and the
// analysis takes it as held from then on.
#define ASSERT_CAPABILITY(x) LARKSPIRE_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) LARKSPIRE_THREAD_ANNOTATION(assert_shared_capability(x))

// The function returns a reference to the capability `x`.
#define RETURN_CAPABILITY(x) LARKSPIRE_THREAD_ANNOTATION(lock_returned(x))

// The analysis does not look into this function: for what it cannot
// follow. Each use says why.
#define NO_THREAD_SAFETY_ANALYSIS LARKSPIRE_THREAD_ANNOTATION(no_thread_safety_analysis)
