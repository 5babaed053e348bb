/*
 * Exercises the heap managers, the block managers that supply their memory, and the factory that
 * stacks them by flags. An allocate-only heap takes blocks from its manager and hands out memory
 * by moving a pointer kept in a header at the start of each block, so several tests query the
 * manager and read that header directly. The objects are reference counted and called through
 * lpVtbl with themselves as first argument; a heap holds its own reference to its block manager,
 * and a test releases the ones it created.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/HeapManager.h"

namespace {

std::string pointerText(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// A null address asks the manager for its newest block, and a non-zero result means it has none.
// The cast is valid only when an allocate-only heap has taken the block and written its header
// there.
AllocateOnlyBlockHeader* newestBlock(BlockManager* blocks) {
    void* start = nullptr;
    size_t size = 0;
    void* end = nullptr;
    if (blocks->lpVtbl->detailsBlock(blocks, nullptr, &start, &size, &end) != 0) return nullptr;
    return static_cast<AllocateOnlyBlockHeader*>(start);
}

TEST(HeapAllocateOnly, BlockHeaderTracksTheBumpAndTheRoot) {
    BlockManager* blocks = newBMMHeap(256);
    HeapManager* heap = newAllocateOnly(blocks, 1);
    EXPECT_EQ(newestBlock(blocks), nullptr);  // nothing taken before the first need

    auto* a = static_cast<U8*>(heap->lpVtbl->sh_malloc(heap, 10, __FILE__, __LINE__));
    AllocateOnlyBlockHeader* first = newestBlock(blocks);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(a, reinterpret_cast<U8*>(first) + 24);
    // The block is 256 bytes. After the 24-byte header and 10 bytes rounded up to 16, 216 are
    // left.
    EXPECT_EQ(first->blockSize, 256u);
    EXPECT_EQ(first->nextFree, a + 16);  // sizes round up to keep every allocation pointer-aligned
    EXPECT_EQ(first->bytesLeft, 256u - 24 - 16);
    EXPECT_EQ(first->root, nullptr);

    // The root is stored in the block header and setRoot returns the previous one, null here. It
    // needs a block to live in, which the first allocation has provided.
    int root = 0;
    EXPECT_EQ(heap->lpVtbl->setRoot(heap, &root), nullptr);
    EXPECT_EQ(first->root, &root);

    // Freeing gives nothing back: the next allocation follows the freed one.
    heap->lpVtbl->sh_free(heap, a);
    // 4 times 2 is 8 bytes, already a multiple of the alignment, so they start exactly 16 bytes
    // after a and leave 208.
    auto* b = static_cast<U8*>(heap->lpVtbl->sh_calloc(heap, 4, 2, __FILE__, __LINE__));
    EXPECT_EQ(b, a + 16);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 8), std::string(8, '\0'));

    // Too big for what is left: a new block of at least size + 24 bytes.
    auto* c = static_cast<U8*>(heap->lpVtbl->sh_malloc(heap, 300, __FILE__, __LINE__));
    AllocateOnlyBlockHeader* second = newestBlock(blocks);
    ASSERT_NE(second, first);
    EXPECT_EQ(c, reinterpret_cast<U8*>(second) + 24);
    // 300 rounds up to 304, more than the 208 left. With its header the request needs 328 bytes,
    // above the manager's 256, so the block is made to measure and has nothing to spare.
    EXPECT_EQ(second->blockSize, 304u + 24);
    EXPECT_EQ(second->bytesLeft, 0u);
    EXPECT_EQ(second->root, nullptr);
    EXPECT_EQ(heap->lpVtbl->getRoot(heap), &root);  // the root stays in the first block

    heap->lpVtbl->Release(heap);
    blocks->lpVtbl->Release(blocks);
}

TEST(HeapAllocateOnly, ReallocKeepsTheOldBytes) {
    // With a minimum of 0 the manager adds nothing to the size a heap asks for.
    BlockManager* blocks = newBMMHeap(0);
    HeapManager* heap = newAllocateOnly(blocks, 0);
    // The heap's own reference keeps the manager alive until the heap is released.
    blocks->lpVtbl->Release(blocks);

    auto* a = static_cast<char*>(heap->lpVtbl->sh_malloc(heap, 12, __FILE__, __LINE__));
    std::memcpy(a, "hello world", 12);
    auto* grown = static_cast<char*>(heap->lpVtbl->sh_realloc(heap, a, 65536, __FILE__, __LINE__));
    ASSERT_NE(grown, nullptr);
    EXPECT_STREQ(grown, "hello world");
    auto* shrunk = static_cast<char*>(heap->lpVtbl->sh_realloc(heap, grown, 5, __FILE__, __LINE__));
    // Only five bytes are guaranteed after shrinking and no terminator is among them, so the
    // comparison is given a length.
    EXPECT_EQ(std::string(shrunk, 5), "hello");
    int elsewhere = 0;
    // An address outside the heap's blocks is refused with null instead of being copied from.
    EXPECT_EQ(heap->lpVtbl->sh_realloc(heap, &elsewhere, 8, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(heap->lpVtbl->isPrivate(heap), 0);
    heap->lpVtbl->Release(heap);
}

// The root and the free pointer live in the block, not in the heap object. As the test's reference
// keeps the manager and its block alive, a second heap finds both: its 8 bytes follow the first
// heap's 32.
TEST(HeapAllocateOnly, ANewHeapCarriesOnTheManagersBlock) {
    BlockManager* blocks = newBMMHeap(1024);
    HeapManager* first = newAllocateOnly(blocks, 0);
    int root = 0;
    first->lpVtbl->setRoot(first, &root);
    auto* a = static_cast<U8*>(first->lpVtbl->sh_malloc(first, 32, __FILE__, __LINE__));
    first->lpVtbl->Release(first);

    HeapManager* second = newAllocateOnly(blocks, 0);
    EXPECT_EQ(second->lpVtbl->getRoot(second), &root);
    EXPECT_EQ(second->lpVtbl->sh_malloc(second, 8, __FILE__, __LINE__), a + 32);
    second->lpVtbl->Release(second);
    blocks->lpVtbl->Release(blocks);
}

TEST(HeapAllocateOnly, SharedHeapHandsOutDisjointMemoryToManyThreads) {
    HeapManager* heap = newHeapManager(HEAPMGR_KIND_ALLOCATE_ONLY, 1, nullptr);
    ASSERT_NE(heap, nullptr);
    constexpr int kThreads = 4, kEach = 2000;
    // One list per thread, all created before the threads start, so the threads share nothing but
    // the heap.
    std::vector<std::vector<U32*>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto* p = static_cast<U32*>(heap->lpVtbl->sh_malloc(heap, 40, __FILE__, __LINE__));
                // Ten 32-bit words fill the 40 bytes with a number unique to this thread and
                // round. If two allocations overlapped, the later write would spoil the earlier
                // one, which the check after the joins would find.
                for (int k = 0; k < 10; ++k) p[k] = U32(t * kEach + i);
                got[size_t(t)].push_back(p);
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            for (int k = 0; k < 10; ++k)
                ASSERT_EQ(got[size_t(t)][size_t(i)][k], U32(t * kEach + i));
    heap->lpVtbl->Release(heap);
}

TEST(HeapBlocks, BlocksOfTheProcessHeap) {
    // 100 is the least size of a block: a request for 10 yields 100, while one for 500 is met
    // exactly.
    BlockManager* m = newBMMHeap(100);
    size_t size = 0;
    auto* small = static_cast<U8*>(m->lpVtbl->anotherBlock(m, 10, &size));
    EXPECT_EQ(size, 100u);
    auto* large = static_cast<U8*>(m->lpVtbl->anotherBlock(m, 500, &size));
    EXPECT_EQ(size, 500u);

    void* start = nullptr;
    void* end = nullptr;
    // Any address inside a block identifies it, and the end reported is one past its last byte.
    EXPECT_EQ(m->lpVtbl->detailsBlock(m, small + 50, &start, &size, &end), 0);
    EXPECT_EQ(start, small);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(end, small + 100);
    EXPECT_EQ(m->lpVtbl->detailsBlock(m, small, &start, &size, &end),
              0);  // a block holds its first byte
    EXPECT_EQ(m->lpVtbl->detailsBlock(m, nullptr, &start, &size, &end), 0);
    EXPECT_EQ(start, large);
    EXPECT_EQ(m->lpVtbl->details(m), -1);

    int elsewhere = 0;
    EXPECT_EQ(m->lpVtbl->releaseBlock(m, &elsewhere), -1);
    // Release accepts an inner address too, here the block's last byte. The second attempt fails
    // because the block is no longer listed, and the newest block is then the older one.
    EXPECT_EQ(m->lpVtbl->releaseBlock(m, large + 499), 0);
    EXPECT_EQ(m->lpVtbl->releaseBlock(m, large), -1);
    EXPECT_EQ(m->lpVtbl->detailsBlock(m, nullptr, &start, &size, &end), 0);
    EXPECT_EQ(start, small);
    EXPECT_EQ(m->lpVtbl->startCritical(m), 0);
    m->lpVtbl->Release(m);  // frees the block still held
}

// A line for a new block shows its address, the size asked for over the size given, and where the
// size is stored. A line for a release shows the result and the address, so the failed second
// release is traced as well with -1.
TEST(HeapBlocks, TracingLayerPrintsEveryBlockOperation) {
    BlockManager* inner = newBMMHeap(0x1000);
    BlockManager* m = newBMDebug(inner);
    inner->lpVtbl->Release(inner);
    size_t size = 0;
    testing::internal::CaptureStdout();
    void* block = m->lpVtbl->anotherBlock(m, 0x20, &size);
    int released = m->lpVtbl->releaseBlock(m, block);
    int again = m->lpVtbl->releaseBlock(m, block);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "$+ " + pointerText(block) + " 0x20/0x1000 " + pointerText(&size) + "\n" + "$- 0 " +
                  pointerText(block) + "\n" + "$- -1 " + pointerText(block) + "\n");
    EXPECT_EQ(released, 0);
    EXPECT_EQ(again, -1);
    m->lpVtbl->Release(m);
}

TEST(HeapStd, CriticalNestingAndRoot) {
    HeapManager* heap = newStdHeap();
    // Critical sections nest: both calls return the depth after the call, and the section is left
    // when it reaches 0.
    EXPECT_EQ(heap->lpVtbl->startCritical(heap), 1);
    EXPECT_EQ(heap->lpVtbl->startCritical(heap), 2);
    EXPECT_EQ(heap->lpVtbl->endCritical(heap), 1);
    EXPECT_EQ(heap->lpVtbl->endCritical(heap), 0);
    int one = 1, two = 2;
    EXPECT_EQ(heap->lpVtbl->setRoot(heap, &one), nullptr);
    EXPECT_EQ(heap->lpVtbl->setRoot(heap, &two), &one);
    EXPECT_EQ(heap->lpVtbl->getRoot(heap), &two);
    // AddRef and Release return the count after the call. At 0 the heap is gone and must not be
    // touched again.
    EXPECT_EQ(heap->lpVtbl->AddRef(heap), 2);
    EXPECT_EQ(heap->lpVtbl->Release(heap), 1);
    EXPECT_EQ(heap->lpVtbl->Release(heap), 0);
}

TEST(HeapStd, NullObjectIsAProgrammingError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HeapManager* heap = newStdHeap();
    // The pattern matches the text of the failed assertion. The call dies in a child process, so
    // the heap here is still usable and has to be released.
    EXPECT_DEATH(heap->lpVtbl->sh_malloc(nullptr, 1, __FILE__, __LINE__), "iface != nullptr");
    heap->lpVtbl->Release(heap);
}

// The low bits choose one heap kind, and bits 8 and 9 modify it. Either bit makes an allocate-only
// heap private; the process heap accepts bit 9 but stays shared, and refuses bit 8. Setting both
// bits, giving no single known kind, or any version other than 1 yields null.
TEST(HeapFactory, LayersChosenByFlags) {
    const U32 smallBlocks[3] = {0, 0, 0x200};
    const struct {
        const char* name;
        U32 flags;
        U32 version;
        bool made;
        int isPrivate;
    } cases[] = {
        {"process heap", 0x001, 1, true, 0},
        {"allocate-only, shared", 0x002, 1, true, 0},
        {"allocate-only, private by bit 8", 0x102, 1, true, 1},
        {"allocate-only, private by bit 9", 0x202, 1, true, 1},
        {"process heap with bit 9", 0x201, 1, true, 0},
        {"process heap with bit 8", 0x101, 1, false, 0},
        {"bits 8 and 9 together", 0x302, 1, false, 0},
        {"unknown version", 0x001, 2, false, 0},
        {"version 0", 0x002, 0, false, 0},
        {"unknown heap kind", 0x003, 1, false, 0},
        {"no heap kind", 0x400, 1, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeapManager* heap = newHeapManager(c.flags, c.version, smallBlocks);
        ASSERT_EQ(heap != nullptr, c.made);
        // A refused combination has no heap to try, so its isPrivate column is not read.
        if (!heap) continue;
        EXPECT_EQ(heap->lpVtbl->isPrivate(heap), c.isPrivate);
        void* p = heap->lpVtbl->sh_malloc(heap, 1000, __FILE__, __LINE__);
        ASSERT_NE(p, nullptr);
        std::memset(p, 1, 1000);
        heap->lpVtbl->sh_free(heap, p);
        // A count of 0 shows that the layers underneath hold no stray reference to the top one.
        EXPECT_EQ(heap->lpVtbl->Release(heap), 0);
    }
}

TEST(HeapFactory, DebugFlagTracesBlocksAndChecksAllocations) {
    const U32 options[3] = {0, 0, 0x80};
    // 0x402 is the allocate-only kind 0x002 together with the debug flag 0x400, which adds a
    // tracing layer below the heap and a checking layer above it.
    HeapManager* heap = newHeapManager(0x402, 1, options);
    ASSERT_NE(heap, nullptr);
    testing::internal::CaptureStdout();
    void* p = heap->lpVtbl->sh_malloc(heap, 10, "x.c", 1);
    std::string traced = testing::internal::GetCapturedStdout();
    // 10 bytes + 95 for the checking layer, rounded to 112, + 24 for the block header.
    EXPECT_EQ(traced.rfind("$+ ", 0), 0u) << traced;
    // 112 + 24 is 136, or 0x88, asked for and given alike. The address before it varies, so only
    // the start of the line and the sizes are matched.
    EXPECT_NE(traced.find(" 0x88/0x88 "), std::string::npos) << traced;
    heap->lpVtbl->sh_free(heap, p);
    testing::internal::CaptureStderr();
    EXPECT_EQ(heap->lpVtbl->Release(heap), 0);
    // Searching backwards from position 0 tests for a prefix. The allocation figures that follow
    // are not compared here.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("No leaks detected\n", 0), 0u);
}

}  // namespace
