/*
 * Keeps freed blocks on per-thread lists, one per size class plus one for aligned buffers, so that
 * later requests can reuse them without a lock. A block joins the list of the thread that gives it
 * back, and its own first bytes hold the link to the next. What exceeds the limits goes to the
 * general allocator.
 */
#include "webengine/base/ObjectPool.h"

#include <new>

namespace QOV::ObjectPool {

namespace detail {
// Has no destructor of its own, so ended can still be read by objects destroyed after t_release.
__thread Lists t_lists;
}  // namespace detail

namespace {

using detail::Block;
using detail::kClasses;
using detail::kGranule;
using detail::t_lists;

constexpr std::align_val_t kBufferAlign{kBufferAlignment};

// Gives the thread's blocks back to the general allocator when the thread ends.
struct Release {
    ~Release() {
        for (size_t c = 0; c < kClasses; ++c) {
            while (Block* b = t_lists.head[c]) {
                // The link lies inside the poisoned block, so the block must be unpoisoned before
                // next is read.
                ZELMOR_POOL_UNPOISON(b, (c + 1) * kGranule);
                t_lists.head[c] = b->next;
                ::operator delete(b);
            }
            t_lists.kept[c] = 0;
        }
        while (Block* b = t_lists.buffers) {
            ZELMOR_POOL_UNPOISON(b, kBufferSize);
            t_lists.buffers = b->next;
            ::operator delete(b, kBufferAlign);
        }
        t_lists.bufferCount = 0;
        t_lists.ready = false;
        t_lists.ended = true;
    }
};
thread_local Release t_release;

}  // namespace

namespace detail {

void* takeSlow(size_t size) {
    if (size == 0) return take(1);
    if (size > kLargestPooled) return ::operator new(size);
    // Rounded up to the full class size, because giveSlow may later keep the block for any request
    // of that class.
    return ::operator new((classOf(size) + 1) * kGranule);
}

void giveSlow(void* block, size_t size) noexcept {
    if (block == nullptr) return;
    if (size == 0) size = 1;
    const size_t c = classOf(size);
    const size_t bytes = (c + 1) * kGranule;
    // The limit counts this block as well, so kept never passes it.
    if (size > kLargestPooled || t_lists.ended || t_lists.kept[c] + bytes > kKeptBytesPerClass) {
        ::operator delete(block);
        return;
    }
    // Named here so that the thread's blocks are released when it ends.
    (void)&t_release;
    t_lists.ready = true;
    Block* b = static_cast<Block*>(block);
    b->next = t_lists.head[c];
    t_lists.head[c] = b;
    t_lists.kept[c] += bytes;
    // Poisoned last, since writing the link touches the block.
    ZELMOR_POOL_POISON(b, bytes);
}

}  // namespace detail

void* takeVaried(size_t size) {
    return take(size);
}

void giveVaried(void* block, size_t size) noexcept {
    give(block, size);
}

void* takeBuffer() {
    if (Block* b = t_lists.buffers) {
        ZELMOR_POOL_UNPOISON(b, kBufferSize);
        t_lists.buffers = b->next;
        --t_lists.bufferCount;
        return b;
    }
    return ::operator new(kBufferSize, kBufferAlign);
}

void giveBuffer(void* buffer) noexcept {
    if (buffer == nullptr) return;
    // After the thread's release has run, nothing would free a kept buffer.
    if (t_lists.ended || t_lists.bufferCount >= kKeptBuffers) {
        ::operator delete(buffer, kBufferAlign);
        return;
    }
    (void)&t_release;
    t_lists.ready = true;
    Block* b = static_cast<Block*>(buffer);
    b->next = t_lists.buffers;
    t_lists.buffers = b;
    ++t_lists.bufferCount;
    ZELMOR_POOL_POISON(b, kBufferSize);
}

size_t keptBytes() {
    size_t total = t_lists.bufferCount * kBufferSize;
    for (size_t c = 0; c < kClasses; ++c) total += t_lists.kept[c];
    return total;
}

}  // namespace QOV::ObjectPool
