// Block managers: large blocks from the process heap, and a tracing layer that
// prints every block operation of another manager.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "platform/HeapInternal.h"
#include "platform/HeapManager.h"

using platform_internal::heapAddRef;
using platform_internal::heapRelease;
using platform_internal::RefCount;
using platform_internal::self;

namespace {

// ---- blocks from the process heap ----

struct Block {
    unsigned char* start;
    size_t size;
};

// Records each block it hands out, so that any address inside one can be traced back to it. Blocks
// not released earlier are freed with the manager, so pointers into them end with its last
// reference.
struct BMMHeap : BlockManager {
    RefCount refs;
    size_t minimum = BMM_DEFAULT_MINIMUM;
    std::mutex mutex;  // several heaps may share one manager
    std::vector<Block> blocks;

    ~BMMHeap() {
        for (const Block& b : blocks) std::free(b.start);
    }

    // The recorded block holding `address`; blocks.end() when none does.
    std::vector<Block>::iterator find(const void* address) {
        // Callers hold the mutex, and keep it while they use the iterator. A block's end is
        // exclusive: one at 0x1000 of size 0x100 matches 0x1000 to 0x10FF.
        auto* a = static_cast<const unsigned char*>(address);
        for (auto it = blocks.begin(); it != blocks.end(); ++it)
            if (a >= it->start && a < it->start + it->size) return it;
        return blocks.end();
    }
};

void* bmmAnotherBlock(BlockManager* iface, size_t requested, size_t* size) {
    BMMHeap* m = self<BMMHeap>(iface);
    // Small requests are raised to the minimum: with a minimum of 4096, a request for 100 gets
    // 4096 and one for 10000 gets 10000.
    size_t granted = requested > m->minimum ? requested : m->minimum;
    // Set first, so that both failure paths leave the caller with a size of 0.
    if (size) *size = 0;
    auto* start = static_cast<unsigned char*>(std::malloc(granted));
    if (!start) return nullptr;
    // push_back may throw when the list has to grow. A block that is not recorded would never be
    // freed, so it is given back here and the failure becomes a null return.
    try {
        std::lock_guard<std::mutex> hold(m->mutex);
        m->blocks.push_back(Block{start, granted});
    } catch (const std::bad_alloc&) {
        std::free(start);
        return nullptr;
    }
    if (size) *size = granted;
    return start;
}

int bmmReleaseBlock(BlockManager* iface, void* address) {
    BMMHeap* m = self<BMMHeap>(iface);
    std::lock_guard<std::mutex> hold(m->mutex);
    // The address may point anywhere into the block, not just at its start.
    auto it = m->find(address);
    if (it == m->blocks.end()) return -1;
    // Freed before the erase, which invalidates the iterator.
    std::free(it->start);
    m->blocks.erase(it);
    return 0;
}

int bmmDetails(BlockManager* iface) {
    self<BMMHeap>(iface);
    return -1;
}

int bmmDetailsBlock(BlockManager* iface, void* address, void** start, size_t* size, void** end) {
    BMMHeap* m = self<BMMHeap>(iface);
    std::lock_guard<std::mutex> hold(m->mutex);
    if (m->blocks.empty()) return -1;
    // A null address asks for the newest block, since blocks are appended and erasing keeps their
    // order. newAllocateOnly uses this to carry on an earlier heap's block. The empty test above
    // must come first, because end() - 1 needs an element.
    auto it = address ? m->find(address) : m->blocks.end() - 1;
    if (it == m->blocks.end()) return -1;
    if (start) *start = it->start;
    if (size) *size = it->size;
    if (end) *end = it->start + it->size;
    return 0;
}

// Fills the four critical-section and preserve slots of the table below, which succeed here
// without doing anything.
int bmmNothing(BlockManager* iface) {
    self<BMMHeap>(iface);
    return 0;
}

const BlockManagerVtbl kBMMHeapVtbl = {
    heapAddRef<BMMHeap>, heapRelease<BMMHeap>, bmmAnotherBlock, bmmReleaseBlock, bmmDetails,
    bmmDetailsBlock,     bmmNothing,           bmmNothing,      bmmNothing,      bmmNothing,
};

// ---- the tracing layer ----

struct BMDebug : BlockManager {
    // Forwards each operation to the inner manager and holds a reference to it until destroyed.
    // Only getting and releasing a block print a line; the other operations pass straight through.
    RefCount refs;
    BlockManager* inner = nullptr;

    ~BMDebug() { inner->lpVtbl->Release(inner); }
};

BlockManager* innerOf(BlockManager* iface) {
    return self<BMDebug>(iface)->inner;
}

void* bmdAnotherBlock(BlockManager* iface, size_t requested, size_t* size) {
    BlockManager* inner = innerOf(iface);
    // A local size lets the trace show what was granted even when the caller passed no size
    // pointer.
    size_t granted = 0;
    void* block = inner->lpVtbl->anotherBlock(inner, requested, &granted);
    if (size) *size = granted;
    // Prints the block, requested/granted sizes in hex, and the caller's size pointer. A request
    // for 0x20 granted 0x1000 shows as 0x20/0x1000.
    std::printf("$+ %p 0x%X/0x%X %p\n", block, unsigned(requested), unsigned(granted),
                static_cast<void*>(size));
    // Flushed per line, so the trace is not left in the buffer if the process dies soon after.
    std::fflush(stdout);
    return block;
}

int bmdReleaseBlock(BlockManager* iface, void* address) {
    BlockManager* inner = innerOf(iface);
    int result = inner->lpVtbl->releaseBlock(inner, address);
    std::printf("$- %d %p\n", result, address);
    std::fflush(stdout);
    return result;
}

int bmdDetails(BlockManager* iface) {
    BlockManager* inner = innerOf(iface);
    return inner->lpVtbl->details(inner);
}

int bmdDetailsBlock(BlockManager* iface, void* address, void** start, size_t* size, void** end) {
    BlockManager* inner = innerOf(iface);
    return inner->lpVtbl->detailsBlock(inner, address, start, size, end);
}

int bmdStartCritical(BlockManager* iface) {
    BlockManager* inner = innerOf(iface);
    return inner->lpVtbl->startCritical(inner);
}

int bmdEndCritical(BlockManager* iface) {
    BlockManager* inner = innerOf(iface);
    return inner->lpVtbl->endCritical(inner);
}

int bmdSetPreserve(BlockManager* iface) {
    BlockManager* inner = innerOf(iface);
    return inner->lpVtbl->setPreserve(inner);
}

int bmdClearPreserve(BlockManager* iface) {
    BlockManager* inner = innerOf(iface);
    return inner->lpVtbl->clearPreserve(inner);
}

const BlockManagerVtbl kBMDebugVtbl = {
    heapAddRef<BMDebug>, heapRelease<BMDebug>, bmdAnotherBlock, bmdReleaseBlock, bmdDetails,
    bmdDetailsBlock,     bmdStartCritical,     bmdEndCritical,  bmdSetPreserve,  bmdClearPreserve,
};

}  // namespace

extern "C" BlockManager* newBMMHeap(size_t minimum) {
    auto* m = new (std::nothrow) BMMHeap;
    if (!m) return nullptr;
    m->lpVtbl = &kBMMHeapVtbl;
    // Zero keeps the default minimum.
    if (minimum) m->minimum = minimum;
    return m;
}

extern "C" BlockManager* newBMDebug(BlockManager* inner) {
    HEAP_ASSERT(inner != nullptr);
    auto* m = new (std::nothrow) BMDebug;
    if (!m) return nullptr;
    m->lpVtbl = &kBMDebugVtbl;
    // Taken only once the layer exists, so a failed allocation leaves the inner count alone. The
    // caller's own reference is not used up.
    inner->lpVtbl->AddRef(inner);
    m->inner = inner;
    return m;
}
