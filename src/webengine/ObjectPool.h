// Recycled memory for the engine's small objects. Every exchange makes and drops
// the same few dozen objects (transactions, messages, policies, body framings,
// small byte stores); taking their memory from a free list of blocks of the same
// size class costs a few instructions, where the general allocator costs a
// hundred and more for each pair.
//
// The free lists belong to the thread: one engine is driven from one thread, and a
// block given back on another thread simply joins that thread's lists. Each list
// keeps at most kKeptBytesPerClass; what goes past that, and what a thread still
// holds when it ends, goes back to the general allocator. Blocks the lists lack
// come from ::operator new, like any other allocation of the process.
//
// Under the address sanitizer a block waiting in a list is poisoned, so a use of
// an engine object after it was given back is still caught.
#pragma once

#include <cstddef>
#include <string>

namespace QOV {

namespace ObjectPool {
// Blocks up to this size are recycled; larger ones pass to the general allocator.
constexpr size_t kLargestPooled = 2048;
constexpr size_t kKeptBytesPerClass = 32 * 1024;

void* take(size_t size);
// size: what was asked of take for this block.
void give(void* block, size_t size) noexcept;
// Bytes waiting in this thread's lists: taken from the general allocator but held
// by no object.
size_t keptBytes();
}  // namespace ObjectPool

// A base that makes a class's objects come from the pool. Deleting through a
// virtual destructor passes the size of the object's own type, so one base serves
// a whole hierarchy.
struct Pooled {
    static void* operator new(size_t size) { return ObjectPool::take(size); }
    static void operator delete(void* block, size_t size) noexcept {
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
    T* allocate(size_t n) { return static_cast<T*>(ObjectPool::take(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { ObjectPool::give(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const PoolAllocator<U>&) const noexcept {
        return true;
    }
};

using PoolString = std::basic_string<char, std::char_traits<char>, PoolAllocator<char>>;

}  // namespace QOV
