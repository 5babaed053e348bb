// Recycled memory for the engine's small objects. Every exchange makes and drops
// the same few dozen objects (transactions, messages, policies, body framings,
// small byte stores); taking their memory from a free list of blocks of the same
// size class costs a few instructions, where the general allocator costs a
// hundred and more for each pair. The common path is inline: a class's size is
// known where it is made and deleted, so the size class is found at compile time.
//
// The free lists belong to the thread: one engine is driven from one thread, and a
// block given back on another thread simply joins that thread's lists. Each list
// keeps at most kKeptBytesPerClass; what goes past that, and what a thread still
// holds when it ends, goes back to the general allocator. Blocks the lists lack
// come from ::operator new, like any other allocation of the process.
//
// Large stores hold their bytes in buffers of kBufferSize; a few of those are kept
// per thread as well, so that a connection whose bodies fill a buffer does not
// ask the allocator (and the kernel, for fresh pages) for one per exchange.
//
// Under the address sanitizer a block waiting in a list is poisoned, so a use of
// an engine object after it was given back is still caught.
#pragma once

#include <cstddef>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define ZELMOR_POOL_POISONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELMOR_POOL_POISONS 1
#endif
#endif
#ifdef ZELMOR_POOL_POISONS
#include <sanitizer/asan_interface.h>
#define ZELMOR_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ZELMOR_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ZELMOR_POOL_POISON(p, n) ((void)(p), (void)(n))
#define ZELMOR_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace QOV {

namespace ObjectPool {
// Blocks up to this size are recycled; larger ones pass to the general allocator.
// The largest is a 2 KiB store with its room to align to 64 bytes: the store that
// a body in wire-sized pieces flows through, made for every such exchange.
constexpr size_t kLargestPooled = 2048 + 64;
constexpr size_t kKeptBytesPerClass = 32 * 1024;

// Store buffers: kBufferSize bytes, 64-byte aligned; at most kKeptBuffers wait
// per thread.
constexpr size_t kBufferSize = 64 * 1024;
constexpr size_t kBufferAlignment = 64;
constexpr size_t kKeptBuffers = 4;

namespace detail {
constexpr size_t kGranule = 16;
constexpr size_t kClasses = kLargestPooled / kGranule;

struct Block {
    Block* next;
};

// Plain data without constructor or destructor: reached without a guard, and
// still usable while the thread's other thread-local objects are destroyed
// (blocks given back then are freed).
struct Lists {
    Block* head[kClasses];
    size_t kept[kClasses];
    Block* buffers;
    size_t bufferCount;
    bool ready;  // the thread's blocks are set to be released when it ends
    bool ended;  // and that has happened: blocks given back now are freed
};
extern __thread Lists t_lists;

constexpr size_t classOf(size_t size) {
    return (size + kGranule - 1) / kGranule - 1;  // size >= 1
}

void* takeSlow(size_t size);
void giveSlow(void* block, size_t size) noexcept;
}  // namespace detail

// Always inline: at the sites that make engine objects the size is a constant, so
// the class, its byte count and the range test fold away and a take or give is a
// handful of instructions. An exchange makes and drops some ten objects; as
// out-of-line calls they cost three times that.
#define ZELMOR_POOL_INLINE inline __attribute__((always_inline))

ZELMOR_POOL_INLINE void* take(size_t size) {
    if (size - 1 < kLargestPooled) {  // also sends 0 to the slow path
        const size_t c = detail::classOf(size);
        const size_t bytes = (c + 1) * detail::kGranule;
        if (detail::Block* b = detail::t_lists.head[c]) {
            ZELMOR_POOL_UNPOISON(b, bytes);
            detail::t_lists.head[c] = b->next;
            detail::t_lists.kept[c] -= bytes;
            return b;
        }
    }
    return detail::takeSlow(size);
}

// size: what was asked of take for this block.
ZELMOR_POOL_INLINE void give(void* block, size_t size) noexcept {
    if (size - 1 < kLargestPooled && block != nullptr) {
        const size_t c = detail::classOf(size);
        const size_t bytes = (c + 1) * detail::kGranule;
        if (detail::t_lists.ready && detail::t_lists.kept[c] + bytes <= kKeptBytesPerClass) {
            auto* b = static_cast<detail::Block*>(block);
            b->next = detail::t_lists.head[c];
            detail::t_lists.head[c] = b;
            detail::t_lists.kept[c] += bytes;
            ZELMOR_POOL_POISON(b, bytes);
            return;
        }
    }
    detail::giveSlow(block, size);
}

// The same, out of line: for containers, whose sizes vary at run time and whose
// many growth sites would each carry a copy of the inline path.
void* takeVaried(size_t size);
void giveVaried(void* block, size_t size) noexcept;

// A store buffer of kBufferSize bytes, 64-byte aligned.
void* takeBuffer();
void giveBuffer(void* buffer) noexcept;

// Bytes waiting in this thread's lists: taken from the general allocator but held
// by no object.
size_t keptBytes();
}  // namespace ObjectPool

// A base that makes a class's objects come from the pool. Deleting through a
// virtual destructor passes the size of the object's own type, so one base serves
// a whole hierarchy.
struct Pooled {
    ZELMOR_POOL_INLINE static void* operator new(size_t size) { return ObjectPool::take(size); }
    ZELMOR_POOL_INLINE static void operator delete(void* block, size_t size) noexcept {
        ObjectPool::give(block, size);
    }
};

// The same for the storage of the engine's own strings and vectors (header blocks,
// start lines, response lists), which every exchange fills afresh.
template <typename T>
struct PoolAllocator {
    using value_type = T;
    PoolAllocator() = default;
    template <typename U>
    PoolAllocator(const PoolAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(ObjectPool::takeVaried(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { ObjectPool::giveVaried(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const PoolAllocator<U>&) const noexcept {
        return true;
    }
};

using PoolString = std::basic_string<char, std::char_traits<char>, PoolAllocator<char>>;

}  // namespace QOV
