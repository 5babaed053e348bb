// A bump allocator over the blocks of a block manager. Nothing is given back
// one allocation at a time: the blocks go with the block manager, whose
// reference the heap gives up when it goes.
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/HeapInternal.h"
#include "platform/HeapManager.h"

using platform_internal::heapAddRef;
using platform_internal::heapRelease;
using platform_internal::RefCount;
using platform_internal::self;
using platform_internal::SpinGuard;
using platform_internal::SpinLock;

static_assert(sizeof(AllocateOnlyBlockHeader) == 24, "the block header is 24 bytes");

namespace {

constexpr size_t kHeader = sizeof(AllocateOnlyBlockHeader);
// Every allocation stays aligned for a pointer: blocks come 16-aligned, the
// header is 24 bytes and every size is rounded up to a multiple of this.
constexpr size_t kGrain = alignof(void*);

struct AllocateOnly : HeapManager {
    RefCount refs;
    BlockManager* blocks = nullptr;
    int isPrivate = 0;
    SpinLock lock;
    AllocateOnlyBlockHeader* first = nullptr;
    AllocateOnlyBlockHeader* current = nullptr;

    ~AllocateOnly() { blocks->lpVtbl->Release(blocks); }

    SpinLock* guard() { return isPrivate ? nullptr : &lock; }

    // Makes the block at `start` the current one; a fresh block gets a fresh
    // header.
    AllocateOnlyBlockHeader* useBlock(void* start, size_t size, bool fresh) {
        auto* h = static_cast<AllocateOnlyBlockHeader*>(start);
        auto* base = static_cast<U8*>(start);
        if (size > UINT32_MAX) size = UINT32_MAX;
        bool consistent = !fresh && h->blockSize == size && h->nextFree >= base + kHeader &&
                          h->nextFree <= base + size &&
                          h->bytesLeft == size_t(base + size - h->nextFree);
        if (!consistent) {
            h->nextFree = base + kHeader;
            h->root = nullptr;
            h->blockSize = U32(size);
            h->bytesLeft = U32(size - kHeader);
        }
        if (!first) first = h;
        current = h;
        return h;
    }

    bool takeBlock(size_t need) {
        size_t granted = 0;
        void* start = blocks->lpVtbl->anotherBlock(blocks, need, &granted);
        if (!start) return false;
        if (granted < need) {
            blocks->lpVtbl->releaseBlock(blocks, start);
            return false;
        }
        useBlock(start, granted, true);
        return true;
    }

    // Called with the lock held.
    void* allocate(size_t size) {
        if (size > UINT32_MAX - kHeader - kGrain) return nullptr;
        size_t rounded = (size + kGrain - 1) & ~(kGrain - 1);
        if ((!current || current->bytesLeft < rounded) && !takeBlock(rounded + kHeader))
            return nullptr;
        U8* p = current->nextFree;
        current->nextFree += rounded;
        current->bytesLeft -= U32(rounded);
        return p;
    }
};

void* aoMalloc(HeapManager* iface, size_t size, const char*, int) {
    AllocateOnly* h = self<AllocateOnly>(iface);
    SpinGuard hold(h->guard());
    return h->allocate(size);
}

void aoFree(HeapManager* iface, void*) {
    self<AllocateOnly>(iface);
}

void* aoCalloc(HeapManager* iface, size_t count, size_t size, const char*, int) {
    AllocateOnly* h = self<AllocateOnly>(iface);
    if (size && count > SIZE_MAX / size) return nullptr;
    SpinGuard hold(h->guard());
    void* p = h->allocate(count * size);
    if (p) std::memset(p, 0, count * size);
    return p;
}

// No allocation size is recorded, so the copy takes the smaller of the new size
// and what the old allocation's block holds from the old pointer on: that
// covers every byte of the old allocation and never leaves its block.
void* aoRealloc(HeapManager* iface, void* pointer, size_t size, const char*, int) {
    AllocateOnly* h = self<AllocateOnly>(iface);
    SpinGuard hold(h->guard());
    if (!pointer) return h->allocate(size);
    void* start = nullptr;
    void* end = nullptr;
    size_t blockSize = 0;
    if (h->blocks->lpVtbl->detailsBlock(h->blocks, pointer, &start, &blockSize, &end) != 0)
        return nullptr;
    void* fresh = h->allocate(size);
    if (!fresh) return nullptr;
    size_t held = size_t(static_cast<U8*>(end) - static_cast<U8*>(pointer));
    std::memmove(fresh, pointer, size < held ? size : held);
    return fresh;
}

int aoIsPrivate(HeapManager* iface) {
    return self<AllocateOnly>(iface)->isPrivate;
}

int aoStartCritical(HeapManager* iface) {
    BlockManager* b = self<AllocateOnly>(iface)->blocks;
    return b->lpVtbl->startCritical(b);
}

int aoEndCritical(HeapManager* iface) {
    BlockManager* b = self<AllocateOnly>(iface)->blocks;
    return b->lpVtbl->endCritical(b);
}

void* aoSetRoot(HeapManager* iface, void* root) {
    AllocateOnly* h = self<AllocateOnly>(iface);
    SpinGuard hold(h->guard());
    // The root lives in the first block's header; a heap that has none yet
    // takes one of the manager's smallest blocks for it.
    if (!h->first && !h->takeBlock(kHeader)) return nullptr;
    void* previous = h->first->root;
    h->first->root = root;
    return previous;
}

void* aoGetRoot(HeapManager* iface) {
    AllocateOnly* h = self<AllocateOnly>(iface);
    SpinGuard hold(h->guard());
    return h->first ? h->first->root : nullptr;
}

int aoSetPreserve(HeapManager* iface) {
    BlockManager* b = self<AllocateOnly>(iface)->blocks;
    return b->lpVtbl->setPreserve(b);
}

int aoClearPreserve(HeapManager* iface) {
    BlockManager* b = self<AllocateOnly>(iface)->blocks;
    return b->lpVtbl->clearPreserve(b);
}

const HeapManagerVtbl kAllocateOnlyVtbl = {
    heapAddRef<AllocateOnly>,
    heapRelease<AllocateOnly>,
    aoMalloc,
    aoFree,
    aoCalloc,
    aoRealloc,
    aoIsPrivate,
    aoStartCritical,
    aoEndCritical,
    aoSetRoot,
    aoGetRoot,
    aoSetPreserve,
    aoClearPreserve,
};

}  // namespace

extern "C" HeapManager* newAllocateOnly(BlockManager* blocks, int isPrivate) {
    HEAP_ASSERT(blocks != nullptr);
    auto* h = new (std::nothrow) AllocateOnly;
    if (!h) return nullptr;
    h->lpVtbl = &kAllocateOnlyVtbl;
    blocks->lpVtbl->AddRef(blocks);
    h->blocks = blocks;
    h->isPrivate = isPrivate;
    // A block the manager already holds (a heap made before this one over the
    // same blocks) is carried on, header and root included, when its header is
    // consistent with the block.
    void* start = nullptr;
    void* end = nullptr;
    size_t size = 0;
    if (blocks->lpVtbl->detailsBlock(blocks, nullptr, &start, &size, &end) == 0 && start &&
        size >= kHeader)
        h->useBlock(start, size, false);
    return h;
}
