// Whether a test can bound resident memory in this build.
#pragma once

namespace proctor::testing {

// AddressSanitizer and ThreadSanitizer keep freed memory (quarantine, their own allocators), so
// in their builds a process's resident memory says nothing about what it holds.
constexpr bool kResidentMemoryIsMeaningful =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    false;
#else
    true;
#endif
#else
    true;
#endif

}  // namespace proctor::testing
