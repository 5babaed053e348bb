// How long a test waits for an event that must come before it reports that it never
// came. This bounds nothing the product promises: a wait this long means a hang,
// however loaded the machine, and a test that times its behaviour states that bound
// itself or measures a baseline in the same run. ctest ends any test after its own
// TIMEOUT (300 s).
#pragma once

#include <chrono>

namespace zelmor_test {

inline constexpr std::chrono::seconds kHangLimit{120};

}  // namespace zelmor_test
