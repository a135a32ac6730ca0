// Whether this build checks the tests' timing claims: a measured rate, latency, span or
// gap held to a bound that a slow or busy machine breaks (as opposed to a wait for
// something to happen, which tests/WaitScale.h scales). Under a sanitizer the program runs
// several times slower and such a bound measures the machine, so there a test checks
// order and completeness only; the release build checks the timing, bench/ measures it.
#pragma once

namespace halvextest {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kTimingChecked = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kTimingChecked = false;
#else
constexpr bool kTimingChecked = true;
#endif
#else
constexpr bool kTimingChecked = true;
#endif

}  // namespace halvextest
