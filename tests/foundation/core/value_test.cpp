/*
 * Pins down the text form, equality and fallback readers of the value type, and how paths are
 * built from an optional root taken from the environment.
 */
#include "foundation/core/Value.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/core/Paths.h"

using namespace foundation;

TEST(Value, KindsEqualityAndDescription) {
    Value all = Dictionary{
        {"nil", Value()},        {"b", true},    {"i", int64_t{-7}},   {"r", 2.0}, {"s", "a\"b\n"},
        {"d", Data{0x00, 0xff}}, {"t", Date{0}}, {"a", Array{1, "x"}},
    };
    // Keys come out sorted, so "a" leads although "nil" was listed first.
    EXPECT_EQ(all.description(),
              R"({"a" = (1, "x"); "b" = true; "d" = <00ff>; "i" = -7; "nil" = nil; )"
              R"("r" = 2.0; "s" = "a\"b\n"; "t" = @1970-01-01T00:00:00Z})");
    Value copy = all;
    EXPECT_EQ(copy, all);
    // Writing to the copy must leave the original at -7.
    copy.asDictionary()["i"] = int64_t{8};
    EXPECT_NE(copy, all);
    // An integer and a real of the same magnitude are different values.
    EXPECT_NE(Value(1), Value(1.0));
}

TEST(Value, LenientAccessors) {
    struct Case {
        Value v;
        bool b;
        int64_t i;
        std::string s;
    } cases[] = {
        {Value(), false, -1, "fb"},     {Value(true), true, 1, "fb"}, {Value(3.9), true, 3, "fb"},
        {Value(1e300), true, -1, "fb"}, {Value("x"), false, -1, "x"},
    };
    // 3.9 reads as 3, while 1e300 does not fit an int64_t and yields the fallback -1; no number
    // turns into a string.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v.description());
        EXPECT_EQ(c.v.boolOr(false), c.b);
        EXPECT_EQ(c.v.integerOr(-1), c.i);
        EXPECT_EQ(c.v.stringOr("fb"), c.s);
    }
    EXPECT_TRUE(Value(5)["missing"].isNil());
}

TEST(Paths, EverythingLiesUnderTheRoot) {
    // The slashes that end the root are dropped: /tmp/zr// gives /tmp/zr/etc/zelmor.
    setenv(paths::kRootVariable, "/tmp/zr//", 1);
    EXPECT_EQ(paths::get(paths::Location::Config), "/tmp/zr/etc/zelmor");
    EXPECT_EQ(paths::under(paths::Location::Run, "x.pid"), "/tmp/zr/run/x.pid");
    unsetenv(paths::kRootVariable);
    EXPECT_EQ(paths::get(paths::Location::WebdPidFile), "/run/com.zelmor.jeb.webd.pid");
}
