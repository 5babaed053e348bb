/*
 * Checks a table of installer states against the two classifying functions and the title function,
 * including negative values and numbers that name no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "installer/InstallerConstants.h"

namespace {
struct StateCase {
    InstallerState state;
    int completion;
    int failure;
    std::string title;
};

// State 0 is complete without being a failure, while 11, 15 and 20 are neither, so a run in them
// is still going on. Unlisted values must fall into that second group too: 53 - 32 = 21, and 21 is
// a failure.
const StateCase kCases[] = {
    {0, 1, 0, "The installation was successful."},
    {1, 1, 1, "The installation failed."},
    {2, 1, 1, "The installation failed."},
    {3, 1, 1, "An incompatible product is installed."},
    {4, 1, 1, "Insufficient disk space to install."},
    {10, 1, 1, "The installation failed."},
    {11, 0, 0, "Preparing"},
    {15, 0, 0, "Installing"},
    {20, 0, 0, "Removing"},
    {21, 1, 1, "The installation failed."},
    {22, 0, 0, "Unknown state"},
    {-1, 0, 0, "Unknown state"},
    {INT32_MIN, 0, 0, "Unknown state"},
    {53, 0, 0, "Unknown state"},  // a shift that wraps at 32 bits would read bit 21
};
}  // namespace

TEST(InstallerStates, ClassesAndTitlesFollowTheTable) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.state);
        EXPECT_EQ(isCompletionState(c.state), c.completion);
        EXPECT_EQ(isFailureState(c.state), c.failure);
        EXPECT_EQ(getNameForState(c.state), c.title);
    }
}
