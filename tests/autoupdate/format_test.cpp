/*
 * Checks that formatLocalized fills placeholders from a list of typed arguments, in order or by
 * position, and leaves a placeholder it cannot fill in the text as written.
 */
#include <gtest/gtest.h>

#include "autoupdate/report/LocalizedFormat.h"

using autoupdate::formatLocalized;

// Each row gets the same arguments, the strings A and B. Positions count from 1, so %0$@ and %5$@
// match nothing, and %1$d finds a string where it needs a number.
TEST(LocalizedFormat, Table) {
    struct Case {
        const char* format;
        std::string expected;
    } cases[] = {
        {"Version %@", "Version A"},
        {"%1$@ and %2$s", "A and B"},
        {"%2$@ before %1$@", "B before A"},
        {"%@ then %@", "A then B"},
        {"100%% sure %@", "100% sure A"},
        {"%5$@", "%5$@"},  // no such argument
        {"%3$d", "%3$d"},  // the wrong kind
        {"%1$d", "%1$d"},
        {"%x %n %1$n", "%x %n %1$n"},  // conversions it does not know
        {"trailing %", "trailing %"},
        {"%1$", "%1$"},
        {"%0$@", "%0$@"},
        {"%99999999999$@", "%99999999999$@"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatLocalized(c.format, {std::string("A"), std::string("B")}), c.expected)
            << c.format;
}

TEST(LocalizedFormat, Numbers) {
    EXPECT_EQ(
        formatLocalized("at %1$02d:%2$02d on %3$02d %4$@ %5$04d",
                        {int64_t{9}, int64_t{5}, int64_t{3}, std::string("March"), int64_t{26}}),
        "at 09:05 on 03 March 0026");
    // The sign counts towards the width: %03d turns -7 into -07, while %3d pads 7 with two blanks.
    EXPECT_EQ(
        formatLocalized("%d|%3d|%03d|%d", {int64_t{-4}, int64_t{7}, int64_t{-7}, int64_t{123456}}),
        "-4|  7|-07|123456");
    // A huge width is not honoured with a huge string: the placeholder stays.
    EXPECT_EQ(formatLocalized("%999999d", {int64_t{1}}), "%999999d");
}
