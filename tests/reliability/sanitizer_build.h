#pragma once
// Whether this build runs under a sanitizer, which keeps freed memory back
// on purpose (so resident memory says nothing about leaks there; the leak
// checker does) and runs everything several times slower.

namespace larkspire::reliability {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
#else
inline constexpr bool kUnderSanitizer = false;
#endif

}  // namespace larkspire::reliability
