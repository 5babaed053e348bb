// The process heap behind the heap-manager interface.
#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/HeapInternal.h"
#include "platform/HeapManager.h"

using platform_internal::heapAddRef;
using platform_internal::heapRelease;
using platform_internal::RefCount;
using platform_internal::self;

namespace {

// Derives from HeapManager so that the interface pointer each function receives can be turned back
// into the whole object by self<StdHeap>.
struct StdHeap : HeapManager {
    RefCount refs;
    // A count of open critical sections, not a lock: starting one makes no thread wait.
    std::atomic<int> critical{0};
    std::atomic<void*> root{nullptr};
};

void* stdMalloc(HeapManager* iface, size_t size, const char*, int) {
    self<StdHeap>(iface);
    return std::malloc(size);
}

void stdFree(HeapManager* iface, void* pointer) {
    self<StdHeap>(iface);
    std::free(pointer);
}

void* stdCalloc(HeapManager* iface, size_t count, size_t size, const char*, int) {
    self<StdHeap>(iface);
    return std::calloc(count, size);
}

// Follows std::realloc: on failure the result is null and the old block stays valid, so the caller
// must keep the old pointer until it has checked.
void* stdRealloc(HeapManager* iface, void* pointer, size_t size, const char*, int) {
    self<StdHeap>(iface);
    return std::realloc(pointer, size);
}

int stdIsPrivate(HeapManager* iface) {
    self<StdHeap>(iface);
    return 0;
}

// Returns the depth after the change, so a first start gives 1 and its matching end gives 0.
int stdStartCritical(HeapManager* iface) {
    return ++self<StdHeap>(iface)->critical;
}

int stdEndCritical(HeapManager* iface) {
    return --self<StdHeap>(iface)->critical;
}

// Swaps in the new root and returns the former one in a single atomic step, so two threads setting
// it cannot both receive the same former value. The heap does not free the root.
void* stdSetRoot(HeapManager* iface, void* root) {
    return self<StdHeap>(iface)->root.exchange(root);
}

void* stdGetRoot(HeapManager* iface) {
    return self<StdHeap>(iface)->root.load();
}

int stdNothing(HeapManager* iface) {
    self<StdHeap>(iface);
    return 0;
}

// Entries are matched by position, so their order must follow the fields of HeapManagerVtbl.
const HeapManagerVtbl kStdHeapVtbl = {
    heapAddRef<StdHeap>, heapRelease<StdHeap>, stdMalloc,        stdFree,        stdCalloc,
    stdRealloc,          stdIsPrivate,         stdStartCritical, stdEndCritical, stdSetRoot,
    stdGetRoot,          stdNothing,           stdNothing,
};

}  // namespace

extern "C" HeapManager* newStdHeap(void) {
    auto* h = new (std::nothrow) StdHeap;
    if (h) h->lpVtbl = &kStdHeapVtbl;
    return h;
}
