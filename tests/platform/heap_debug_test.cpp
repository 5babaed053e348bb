/*
 * Checks the layer that newMMDebug puts around another heap: it detects damaged guard bytes when a
 * block is freed, and on the last Release writes a leak report and allocation figures to stderr.
 * The heaps are used as C-style objects, so each call goes through lpVtbl and passes the heap
 * again as its first argument. Guard failures end the process and run as death tests; the reports
 * are captured and compared in full, so their wording, order and line breaks are fixed here.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/HeapManager.h"

namespace {

// The text of %p depends on the platform, so the expected address is formatted at run time instead
// of being written out.
std::string pointerText(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

std::string repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

HeapManager* debugOverStd() {
    HeapManager* inner = newStdHeap();
    HeapManager* heap = newMMDebug(inner);
    // The debug layer keeps its own reference to the inner heap, so the creator's reference is
    // given up once the layer exists. Releasing the outer heap is then enough for a test.
    inner->lpVtbl->Release(inner);
    return heap;
}

TEST(HeapDebug, GuardsStopTheProcessWhenTheBlockIsFreed) {
    // The threadsafe style starts the test program afresh for each death test instead of
    // continuing in a forked copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        // The trailing guard covers offsets 10 to 25, sixteen bytes; negative offsets reach the
        // leading guard and the block's header.
        long at;  // byte written, relative to the start of the user data of 10 bytes
        const char* assertion;
    } cases[] = {
        {"one byte past the end", 10, "epilogue\\[i\\] == EPILOGUE_BYTE"},
        {"last trailing guard byte", 25, "epilogue\\[i\\] == EPILOGUE_BYTE"},
        {"one byte before the start", -1, "prologue\\[i\\] == PROLOGUE_BYTE"},
        {"the magic", -72, "block->magic == MMDB_MAGIC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                HeapManager* heap = debugOverStd();
                auto* p = static_cast<char*>(heap->lpVtbl->sh_malloc(heap, 10, __FILE__, __LINE__));
                p[c.at] ^= 0x01;
                heap->lpVtbl->sh_free(heap, p);
            },
            c.assertion);
    }
}

TEST(HeapDebug, UntouchedBlocksFreeSilentlyAndNoLeakIsReported) {
    HeapManager* heap = debugOverStd();
    auto* a = static_cast<char*>(heap->lpVtbl->sh_malloc(heap, 40, "a.c", 1));
    auto* b = static_cast<char*>(heap->lpVtbl->sh_calloc(heap, 3, 10, "b.c", 2));
    EXPECT_EQ(std::string(b, 30), std::string(30, '\0'));
    std::memset(a, 'a', 40);
    a = static_cast<char*>(heap->lpVtbl->sh_realloc(heap, a, 100, "a.c", 3));
    EXPECT_EQ(std::string(a, 40), std::string(40, 'a'));
    heap->lpVtbl->sh_free(heap, b);
    heap->lpVtbl->sh_free(heap, a);
    testing::internal::CaptureStderr();
    heap->lpVtbl->Release(heap);
    // The realloc held 40 + 30 + 100 at its peak.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "No leaks detected\n"
              "MMDB: peak allocation 170\n"
              "MMDB: single largest allocation 100\n");
}

TEST(HeapDebug, LeakReport) {
    HeapManager* heap = debugOverStd();
    auto* freed = heap->lpVtbl->sh_malloc(heap, 300, "kept.c", 1);
    auto* hello =
        static_cast<char*>(heap->lpVtbl->sh_malloc(heap, 7, "src/quarantine/leaky.c", 42));
    std::memcpy(hello, "hi\tyou", 7);
    auto* big = static_cast<char*>(heap->lpVtbl->sh_malloc(heap, 90, "C:\\engine\\win.c", 7));
    std::memset(big, 'Z', 90);
    heap->lpVtbl->sh_free(heap, freed);

    testing::internal::CaptureStderr();
    heap->lpVtbl->Release(heap);
    // A contents line shows 16 bytes in hex and then as text. Five lines cover 80 of the 90 bytes,
    // and the rest is left out.
    const std::string zLine = repeat("5a ", 16) + std::string(16, 'Z') + "\n";
    // Most recent first; at most five lines of a block's contents.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unreleased 90 bytes @ " + pointerText(big) +
                  ", alloc seq # 3, called from win.c:7\n"
                  "Contents:\n" +
                  repeat(zLine, 5) + "Unreleased 7 bytes @ " + pointerText(hello) +
                  ", alloc seq # 2, called from leaky.c:42\n"
                  "Contents:\n"
                  "68 69 09 79 6f 75 00 hi.you.\n"
                  "MMDB: peak allocation 397\n"
                  "MMDB: single largest allocation 300\n"
                  "      !!! unfreed allocation 97\n");
}

TEST(HeapDebug, OtherCallsReachTheInnerHeap) {
    HeapManager* heap = debugOverStd();
    int root = 0;
    EXPECT_EQ(heap->lpVtbl->setRoot(heap, &root), nullptr);
    EXPECT_EQ(heap->lpVtbl->getRoot(heap), &root);
    EXPECT_EQ(heap->lpVtbl->startCritical(heap), 1);
    EXPECT_EQ(heap->lpVtbl->endCritical(heap), 0);
    EXPECT_EQ(heap->lpVtbl->isPrivate(heap), 0);
    // Keeps the closing report out of the test output.
    testing::internal::CaptureStderr();
    heap->lpVtbl->Release(heap);
    testing::internal::GetCapturedStderr();
}

}  // namespace
