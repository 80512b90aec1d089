#pragma once
// How long a test waits for another thread to get through its work before it
// gives up: long enough for a loaded two-core machine running the sanitizer
// build, where a second's work can take ten. ctest's timeout still ends a hang.

#include <chrono>

namespace test_support {
inline constexpr std::chrono::seconds kOtherThreadWait{60};
}  // namespace test_support
