/* The layered heap managers of the scanning-engine family: block managers that
 * hand out large blocks, heaps that serve allocations from them or from the
 * process heap, and debug layers that trace blocks or check every allocation.
 *
 * Both interfaces are method tables in a fixed slot order, and every object
 * begins with its table. Objects are reference counted: AddRef and Release
 * return the new count, the last Release destroys the object, and a null object
 * or a Release at count 0 stops the process with an assertion. */
#ifndef ZELMOR_PLATFORM_HEAPMANAGER_H
#define ZELMOR_PLATFORM_HEAPMANAGER_H

#include <stddef.h>

#include "platform/PlatTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BlockManager BlockManager;
typedef struct HeapManager HeapManager;

typedef struct BlockManagerVtbl {
    S32 (*AddRef)(BlockManager* self);
    S32 (*Release)(BlockManager* self);
    /* A block of at least `minimum` bytes, its size in *size; null (size 0) on failure. */
    void* (*anotherBlock)(BlockManager* self, size_t minimum, size_t* size);
    /* 0 when a block holding `address` was given back, else -1. */
    int (*releaseBlock)(BlockManager* self, void* address);
    int (*details)(BlockManager* self);
    /* The block holding `address`, or the most recent block for a null address:
     * 0 with its start, size and end (one past the last byte), else -1. */
    int (*detailsBlock)(BlockManager* self, void* address, void** start, size_t* size, void** end);
    int (*startCritical)(BlockManager* self);
    int (*endCritical)(BlockManager* self);
    int (*setPreserve)(BlockManager* self);
    int (*clearPreserve)(BlockManager* self);
} BlockManagerVtbl;

struct BlockManager {
    const BlockManagerVtbl* lpVtbl;
};

typedef struct HeapManagerVtbl {
    S32 (*AddRef)(HeapManager* self);
    S32 (*Release)(HeapManager* self);
    void* (*sh_malloc)(HeapManager* self, size_t size, const char* file, int line);
    void (*sh_free)(HeapManager* self, void* pointer);
    void* (*sh_calloc)(HeapManager* self, size_t count, size_t size, const char* file, int line);
    void* (*sh_realloc)(HeapManager* self, void* pointer, size_t size, const char* file, int line);
    int (*isPrivate)(HeapManager* self);
    int (*startCritical)(HeapManager* self);
    int (*endCritical)(HeapManager* self);
    /* Keeps one root pointer; gives back the previous one. */
    void* (*setRoot)(HeapManager* self, void* root);
    void* (*getRoot)(HeapManager* self);
    int (*setPreserve)(HeapManager* self);
    int (*clearPreserve)(HeapManager* self);
} HeapManagerVtbl;

struct HeapManager {
    const HeapManagerVtbl* lpVtbl;
};

/* Block managers */
#define BMM_DEFAULT_MINIMUM 65536u

/* Blocks from the process heap of at least `minimum` bytes (0: 65,536). */
BlockManager* newBMMHeap(size_t minimum);
/* Forwards to `inner` (taking its own reference) and prints every block
 * operation to standard output. */
BlockManager* newBMDebug(BlockManager* inner);

/* Heaps */
HeapManager* newStdHeap(void);
/* A bump allocator over the blocks of `blocks` (taking its own reference);
 * spin-locked unless `isPrivate` is non-zero. */
HeapManager* newAllocateOnly(BlockManager* blocks, int isPrivate);
/* Guards, a live list and totals over `inner` (taking its own reference); its
 * last Release reports every block still live on standard error. */
HeapManager* newMMDebug(HeapManager* inner);

/* Every block of an allocate-only heap starts with this header. */
typedef struct AllocateOnlyBlockHeader {
    U8* nextFree;
    void* root;
    U32 blockSize;
    U32 bytesLeft;
} AllocateOnlyBlockHeader;

/* Layer choices of newHeapManager. */
#define HEAPMGR_VERSION 1u
#define HEAPMGR_KIND_MASK 0xFFu
#define HEAPMGR_KIND_STD 1u
#define HEAPMGR_KIND_ALLOCATE_ONLY 2u
#define HEAPMGR_FLAG_PRIVATE_A 0x100u
#define HEAPMGR_FLAG_PRIVATE_B 0x200u
#define HEAPMGR_FLAG_DEBUG 0x400u

/* Builds a heap from layers. `options` is null or at least three words; the
 * third is the block manager's minimum block size (0: 65,536). Null for a
 * version other than 1, for bits 8 and 9 both set, for an unknown heap kind,
 * and for the process heap with bit 8 set. */
HeapManager* newHeapManager(U32 flags, U32 version, const U32* options);

#ifdef __cplusplus
}
#endif

#endif
