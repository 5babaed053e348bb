#include "webengine/ObjectPool.h"

#include <new>

// Under the address sanitizer a block waiting in a list is poisoned: touching an
// engine object after it was given back is reported as it would be without the
// lists.
#if defined(__SANITIZE_ADDRESS__)
#define ZELMOR_POOL_POISONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELMOR_POOL_POISONS 1
#endif
#endif
#ifdef ZELMOR_POOL_POISONS
#include <sanitizer/asan_interface.h>
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace QOV::ObjectPool {

namespace {

constexpr size_t kGranule = 16;
constexpr size_t kClasses = kLargestPooled / kGranule;

struct Block {
    Block* next;
};

// Trivially destructible, so that it may still be reached while the thread's
// other thread-local objects are destroyed: blocks given back then are freed.
struct Lists {
    Block* head[kClasses];
    size_t kept[kClasses];
    bool ended;
};
thread_local Lists t_lists;

// Gives the thread's blocks back to the general allocator when the thread ends.
struct Release {
    ~Release() {
        for (size_t c = 0; c < kClasses; ++c) {
            while (Block* b = t_lists.head[c]) {
                POOL_UNPOISON(b, (c + 1) * kGranule);
                t_lists.head[c] = b->next;
                ::operator delete(b);
            }
            t_lists.kept[c] = 0;
        }
        t_lists.ended = true;
    }
};
thread_local Release t_release;

size_t classOf(size_t size) {
    return (size + kGranule - 1) / kGranule - 1;  // size >= 1
}

}  // namespace

void* take(size_t size) {
    if (size == 0) size = 1;
    if (size > kLargestPooled) return ::operator new(size);
    const size_t c = classOf(size);
    const size_t bytes = (c + 1) * kGranule;
    Lists& lists = t_lists;
    if (Block* b = lists.head[c]) {
        POOL_UNPOISON(b, bytes);
        lists.head[c] = b->next;
        lists.kept[c] -= bytes;
        return b;
    }
    return ::operator new(bytes);
}

void give(void* block, size_t size) noexcept {
    if (block == nullptr) return;
    if (size == 0) size = 1;
    if (size > kLargestPooled) {
        ::operator delete(block);
        return;
    }
    const size_t c = classOf(size);
    Lists& lists = t_lists;
    const size_t bytes = (c + 1) * kGranule;
    if (lists.ended || lists.kept[c] + bytes > kKeptBytesPerClass) {
        ::operator delete(block);
        return;
    }
    // Named here so that the thread's blocks are released when it ends.
    if (lists.head[c] == nullptr) (void)&t_release;
    Block* b = static_cast<Block*>(block);
    b->next = lists.head[c];
    lists.head[c] = b;
    lists.kept[c] += bytes;
    POOL_POISON(b, bytes);
}

size_t keptBytes() {
    size_t total = 0;
    for (size_t c = 0; c < kClasses; ++c) total += t_lists.kept[c];
    return total;
}

}  // namespace QOV::ObjectPool
