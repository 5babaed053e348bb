// The one way a test waits for something another thread, process or event loop
// brings about:
//
//     ASSERT_TRUE(waitUntil([&] { return fs::exists(pidFile); }, kHangLimit, "the pid file"));
//
// `done` is asked first at once, then after each step, until it answers true or the
// deadline passes. The default step sleeps a little: the condition lives in another
// process or thread and has no event this test could block on. A test whose own
// thread must turn an event loop for the condition to come about passes a step that
// turns it (Qt's, a RunLoop's) for at most the time it is given; the loop stays here.
//
// The answer converts to bool; as an assertion it says what was waited for and how
// long. A deadline that may pass without a fault (checking that something does not
// happen, or reporting a timeout upward) simply reads the bool.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "support/WaitLimits.h"

namespace zelmor_test {

using WaitClock = std::chrono::steady_clock;

// Turns whatever must turn for the condition to change, for at most `most`.
using WaitStep = std::function<void(std::chrono::milliseconds most)>;

// How often a sleeping wait looks again: short next to any bound a test states.
inline constexpr std::chrono::milliseconds kWaitPollInterval{2};

inline void sleepStep(std::chrono::milliseconds most) {
    std::this_thread::sleep_for(std::min(most, kWaitPollInterval));
}

[[nodiscard]] inline ::testing::AssertionResult waitUntil(const std::function<bool()>& done,
                                                          WaitClock::time_point deadline,
                                                          std::string_view what,
                                                          const WaitStep& step = sleepStep) {
    const auto start = WaitClock::now();
    for (;;) {
        if (done()) return ::testing::AssertionSuccess();
        auto now = WaitClock::now();
        if (now >= deadline) break;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        step(left);
    }
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(WaitClock::now() - start);
    return ::testing::AssertionFailure()
           << "waited " << waited.count() << " ms for " << what << ", and it did not come";
}

[[nodiscard]] inline ::testing::AssertionResult waitUntil(const std::function<bool()>& done,
                                                          std::chrono::milliseconds within,
                                                          std::string_view what,
                                                          const WaitStep& step = sleepStep) {
    return waitUntil(done, WaitClock::now() + within, what, step);
}

}  // namespace zelmor_test
