// A store that holds more than one pool buffer: what it hands out, and what
// content reads at any offset, must be the bytes taken, in order, whatever the
// sizes of the pieces going in and out and wherever the buffer edges fall.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "webengine/base/ObjectPool.h"
#include "webengine/flow/FlowStore.h"

#ifdef ZELMOR_POOL_POISONS
#include <sanitizer/asan_interface.h>
#endif

using namespace QOV;

namespace {

constexpr size_t kBuffer = ObjectPool::kBufferSize;

// Bytes that differ at every position within a buffer and from buffer to buffer.
std::string pattern(size_t size, size_t seed = 0) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i + seed) * 131 + (i >> 16));
    return s;
}

std::string contentAt(const FlowStore& store, uint64_t offset, size_t cap) {
    std::string buf(cap, '\0');
    buf.resize(store.content(buf.data(), cap, offset));
    return buf;
}

struct Case {
    const char* name;
    size_t total;     // bytes put in
    size_t inPiece;   // size of each input
    size_t outPiece;  // capacity of each output, 0: nothing is handed out until all is in
};

class StoreAcrossBuffers : public testing::TestWithParam<Case> {};

TEST_P(StoreAcrossBuffers, HandsOutAndReadsTheBytesTakenInOrder) {
    const Case c = GetParam();
    const std::string bytes = pattern(c.total);
    FlowStore store;
    std::string out;
    size_t in = 0;
    std::string buf(c.outPiece == 0 ? 1 : c.outPiece, '\0');
    while (in < bytes.size()) {
        const size_t n = std::min(c.inPiece, bytes.size() - in);
        ASSERT_EQ(store.input(bytes.data() + in, n), n);
        in += n;
        const size_t held = in - out.size();
        ASSERT_EQ(store.bytesAvailable(), held);
        ASSERT_EQ(store.size(), held);
        // Reads that start before, at and after a buffer edge, and the last byte.
        for (uint64_t at : {uint64_t{0}, uint64_t{kBuffer - 1}, uint64_t{kBuffer},
                            uint64_t{kBuffer + 7}, uint64_t{2 * kBuffer - 3}, uint64_t{held - 1}}) {
            if (at >= held) {
                EXPECT_EQ(contentAt(store, at, 16), "");
                continue;
            }
            ASSERT_EQ(contentAt(store, at, 16),
                      bytes.substr(out.size() + at, std::min<uint64_t>(16, held - at)))
                << "at " << at;
        }
        if (c.outPiece != 0) {
            const size_t got = store.output(buf.data(), c.outPiece);
            out.append(buf.data(), got);
        }
    }
    // One read of everything held, across every buffer.
    const size_t held = bytes.size() - out.size();
    ASSERT_EQ(contentAt(store, 0, held + 10), bytes.substr(out.size()));
    buf.resize(held + 10);
    out.append(buf.data(), store.output(buf.data(), buf.size()));
    EXPECT_EQ(out.size(), bytes.size());
    EXPECT_TRUE(out == bytes);
    EXPECT_FALSE(store.hasOutput());
    EXPECT_EQ(store.content(buf.data(), 1, 0), 0u);

    // A drained store goes on as a fresh one.
    const std::string more = pattern(3 * kBuffer + 5, 7);
    ASSERT_EQ(store.input(more.data(), more.size()), more.size());
    ASSERT_EQ(contentAt(store, kBuffer - 2, 4), more.substr(kBuffer - 2, 4));
    buf.resize(more.size());
    ASSERT_EQ(store.output(buf.data(), buf.size()), more.size());
    EXPECT_TRUE(buf == more);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, StoreAcrossBuffers,
    testing::Values(Case{"HeldWholeInWirePieces", 4 * kBuffer + 123, 1460, 0},
                    Case{"HeldWholeInOneInput", 3 * kBuffer + 1, 3 * kBuffer + 1, 0},
                    Case{"HeldWholeInBufferSizedPieces", 3 * kBuffer, kBuffer, 0},
                    Case{"DrainedSlowerThanFilled", 5 * kBuffer, 9000, 4000},
                    Case{"DrainedInPiecesLargerThanABuffer", 6 * kBuffer + 77, 50000,
                         kBuffer + 1000},
                    Case{"FilledAndDrainedAlike", 4 * kBuffer, kBuffer, kBuffer}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A store told its size ahead holds the bytes in one piece and shows them where
// they lie; bytes past what it was told still go on, in further buffers, and are
// then only copied out. The first 1000 bytes come before the store is told.
TEST(FlowStore, ReservedStoreShowsItsBytesInOnePiece) {
    struct Reserved {
        const char* name;
        size_t reserve, total, inPiece, outPiece;
        bool whole;  // all that is held is shown in one piece at every step
    } cases[] = {
        {"all of it", 4 * kBuffer + 123, 4 * kBuffer + 123, 1460, 0, true},
        {"drained while filled", 3 * kBuffer, 3 * kBuffer, 9000, 4000, true},
        {"too little", 2 * kBuffer, 3 * kBuffer + 5, 1460, 0, false},
        {"no more than a pool buffer", kBuffer, 2 * kBuffer, 1460, 0, false},
    };
    for (const Reserved& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = pattern(c.total, 3);
        FlowStore store;
        ASSERT_EQ(store.input(bytes.data(), 1000), 1000u);
        store.reserve(c.reserve);
        size_t in = 1000;
        std::string out;
        std::string buf(c.outPiece, '\0');
        while (in < bytes.size()) {
            const size_t n = std::min(c.inPiece, bytes.size() - in);
            ASSERT_EQ(store.input(bytes.data() + in, n), n);
            in += n;
            if (c.whole) {
                ASSERT_TRUE(store.wholeContent() == bytes.substr(out.size(), in - out.size()));
            }
            if (c.outPiece != 0) out.append(buf.data(), store.output(buf.data(), c.outPiece));
        }
        if (!c.whole) {
            EXPECT_EQ(store.wholeContent().data(), nullptr);
        }
        const size_t held = bytes.size() - out.size();
        ASSERT_EQ(contentAt(store, 0, held), bytes.substr(out.size()));
        if (held >= 2 * kBuffer + 5) {
            ASSERT_EQ(contentAt(store, 2 * kBuffer - 3, 8),
                      bytes.substr(out.size() + 2 * kBuffer - 3, 8));
        }
        buf.resize(held);
        out.append(buf.data(), store.output(buf.data(), held));
        EXPECT_TRUE(out == bytes);
        EXPECT_EQ(store.wholeContent().size(), 0u);
        // Drained, it goes on as a fresh store.
        ASSERT_EQ(store.input(bytes.data(), 3000), 3000u);
        EXPECT_TRUE(store.wholeContent() == bytes.substr(0, 3000));
    }
}

// Memory waiting in the pool for reuse is poisoned, so that a use of an object
// or a store buffer after it was given back is still caught; taken again it is
// usable whole.
TEST(ObjectPoolPoisoning, GivenBackMemoryIsPoisonedUntilTakenAgain) {
#ifndef ZELMOR_POOL_POISONS
    GTEST_SKIP() << "built without the address sanitizer";
#else
    struct Kind {
        void* (*take)();
        void (*give)(void*);
        size_t size;
    };
    const Kind kinds[] = {
        {[] { return ObjectPool::take(40); }, [](void* p) { ObjectPool::give(p, 40); }, 40},
        {[] { return ObjectPool::takeBuffer(); }, [](void* p) { ObjectPool::giveBuffer(p); },
         ObjectPool::kBufferSize},
    };
    for (const Kind& kind : kinds) {
        // Two taken and given back: the second goes to a list that is not empty.
        void* first = kind.take();
        void* second = kind.take();
        kind.give(first);
        kind.give(second);
        for (void* p : {first, second}) {
            EXPECT_TRUE(__asan_address_is_poisoned(p)) << kind.size;
            EXPECT_TRUE(__asan_address_is_poisoned(static_cast<char*>(p) + kind.size - 1))
                << kind.size;
        }
        void* again = kind.take();
        EXPECT_EQ(__asan_region_is_poisoned(again, kind.size), nullptr) << kind.size;
        kind.give(again);
    }
#endif
}

}  // namespace
