// Byte stores, the pass-through filter and the time arithmetic of the statistics.
#include <gtest/gtest.h>

#include "webengine/base/StringUtil.h"
#include "webengine/base/Time.h"
#include "webengine/base/WebEngineException.h"
#include "webengine/flow/FlowStore.h"
#include "webengine/flow/SimpleFilter.h"
#include "webengine/flow/StoresTwist.h"

using namespace QOV;

namespace {

// The buffer is cut to the count `content` returns, so a read at or past the end compares equal to
// "".
std::string contentAt(const Flow& f, uint64_t offset, size_t cap = 64) {
    std::string buf(cap, '\0');
    buf.resize(f.content(buf.data(), cap, offset));
    return buf;
}

TEST(FlowStore, OutputCrossesChunksAndContentDoesNotConsume) {
    FlowStore store;
    store.input("abc", 3);
    store.input("de", 2);
    EXPECT_EQ(store.bytesAvailable(), 5u);
    // Offset 3 is the first byte of the second input; the read below it, from 1 for 3 bytes, spans
    // both.
    EXPECT_EQ(contentAt(store, 3), "de");
    EXPECT_EQ(contentAt(store, 1, 3), "bcd");
    EXPECT_EQ(contentAt(store, 5), "");

    char buf[4];
    ASSERT_EQ(store.output(buf, 4), 4u);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(store.bytesAvailable(), 1u);
    // Offsets count from the first byte not yet handed out: with "abcd" gone, "e" has moved from
    // offset 4 to 0.
    EXPECT_EQ(contentAt(store, 0), "e");
    EXPECT_TRUE(store.hasOutput());
    ASSERT_EQ(store.output(buf, 4), 1u);
    EXPECT_FALSE(store.hasOutput());
}

TEST(FlowStore, NullPointersChangeNothingAndEosStillTakesInput) {
    FlowStore store;
    EXPECT_EQ(store.input(nullptr, 3), 0u);
    store.input("xy", 2);
    EXPECT_EQ(store.output(nullptr, 2), 0u);
    EXPECT_EQ(store.content(nullptr, 2, 0), 0u);
    store.eos();
    // After `eos` the store no longer asks for input, yet a byte offered anyway is taken and kept
    // in order.
    EXPECT_FALSE(store.needsInput());
    EXPECT_EQ(store.input("z", 1), 1u);
    EXPECT_EQ(StringUtil::output(store), "xyz");
}

TEST(SimpleFilter, DirectionsStaySeparateAndOrdered) {
    SimpleFilter filter;
    filter.left().input("C1", 2);
    filter.right().input("S1", 2);
    filter.left().input("C2", 2);
    // What enters on one side leaves on the other, so the left inputs are read from `right()`.
    EXPECT_EQ(StringUtil::output(filter.right()), "C1C2");
    EXPECT_EQ(StringUtil::output(filter.left()), "S1");
    EXPECT_THROW(filter.getUri(), WebEngineException);
}

TEST(StoresTwist, WithoutStoresTakesAndGivesNothing) {
    StoresTwist twist;
    EXPECT_FALSE(twist.needsInput());
    // All 3 bytes count as taken though none are kept; a short count would stop a feeder such as
    // `feedInPieces`.
    EXPECT_EQ(twist.input("abc", 3), 3u);
    EXPECT_EQ(twist.bytesAvailable(), 0u);
    EXPECT_FALSE(twist.hasOutput());
}

TEST(Time, ArithmeticKeepsMicrosecondsInRange) {
    // 200000 - 900000 is below zero, so a second is borrowed: 1200000 - 900000 = 300000.
    EXPECT_EQ(Time(1, 200000) - Time(0, 900000), Time(0, 300000));
    EXPECT_EQ(Time(0, 600000) + Time(0, 700000), Time(1, 300000));
    // 1999.999 ms is cut, not rounded to 2000.
    EXPECT_EQ(Time(1, 999999).milliseconds(), 1999);
    Time t(2, 100000);
    t.addMilliseconds(-250);
    EXPECT_EQ(t, Time(1, 850000));
    // Equal seconds leave the microseconds to decide; below, the larger seconds win over 999999
    // microseconds.
    EXPECT_TRUE(Time(1, 5) < Time(1, 6));
    EXPECT_TRUE(Time(2, 0) > Time(1, 999999));
}

}  // namespace
