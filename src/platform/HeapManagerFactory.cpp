// Builds a heap from layers chosen by flags: the heap kind in the low byte, the
// two private bits, and the debug bit that wraps both the block manager and
// the heap in their tracing and checking layers.
#include "platform/HeapManager.h"

extern "C" HeapManager* newHeapManager(U32 flags, U32 version, const U32* options) {
    const U32 privateBits = HEAPMGR_FLAG_PRIVATE_A | HEAPMGR_FLAG_PRIVATE_B;
    if (version != HEAPMGR_VERSION || (flags & privateBits) == privateBits) return nullptr;
    const bool debug = (flags & HEAPMGR_FLAG_DEBUG) != 0;

    HeapManager* heap = nullptr;
    switch (flags & HEAPMGR_KIND_MASK) {
        case HEAPMGR_KIND_STD:
            if (flags & HEAPMGR_FLAG_PRIVATE_A) return nullptr;
            heap = newStdHeap();
            break;
        case HEAPMGR_KIND_ALLOCATE_ONLY: {
            U32 minimum = options ? options[2] : 0;
            BlockManager* blocks = newBMMHeap(minimum ? minimum : BMM_DEFAULT_MINIMUM);
            if (!blocks) return nullptr;
            if (debug) {
                BlockManager* traced = newBMDebug(blocks);
                blocks->lpVtbl->Release(blocks);
                blocks = traced;
                if (!blocks) return nullptr;
            }
            heap = newAllocateOnly(blocks, (flags & privateBits) != 0);
            blocks->lpVtbl->Release(blocks);
            break;
        }
        default:
            return nullptr;
    }
    if (heap && debug) {
        HeapManager* checked = newMMDebug(heap);
        heap->lpVtbl->Release(heap);
        heap = checked;
    }
    return heap;
}
