// The checking heap: every allocation from the inner heap carries a header with
// the caller's place, guard bytes on both sides and a link in the live list, so
// that a write past either end stops the process when the block is freed and a
// block never freed is reported, with its first bytes, when the heap goes.
#include <cstdint>
#include <cstdio>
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

namespace {

// Wraps an inner heap behind the same method table. Allocation asks the inner heap for a larger
// block, fills in header and guards and links the block; freeing checks the block, unlinks it and
// hands it back. Zeroed allocation and resizing are built on those two steps, while the private,
// critical, root and preserve calls go straight to the inner heap. The live list, counters and
// sequence number change only under the lock. The wrapper keeps a reference on the inner heap
// until its destructor has reported and freed what is left.
constexpr unsigned long MMDB_MAGIC = 0xC001BABEul;
constexpr unsigned char PROLOGUE_BYTE = 0xBB;
constexpr unsigned char EPILOGUE_BYTE = 0xEE;
constexpr size_t kGuardBytes = 16;
// What the inner heap is asked for beyond the user's size: header, trailing
// guard and slack.
constexpr size_t kOverhead = 95;
constexpr int kDumpLines = 5;
constexpr size_t kDumpWidth = 16;

// The prologue has to stay the last member: it then touches the first user byte, so a write just
// below the user's block lands in it.
struct MMDBHeader {
    unsigned long magic;
    const char* file;  // base name of the caller's source file
    unsigned long line;
    MMDBHeader* prev;
    MMDBHeader* next;
    size_t size;
    unsigned long seq;
    unsigned char prologue[kGuardBytes];
};
// Header and trailing guard take 72 + 16 = 88 of the 95 bytes in kOverhead, so a header grown by
// more than 7 bytes needs a larger kOverhead too.
static_assert(sizeof(MMDBHeader) == 72, "the debug header is 72 bytes");

// Returns a pointer into the caller's string, not a copy: "src/a/b.cpp" gives its tail "b.cpp".
// The string must therefore outlive the block, as a __FILE__ literal does.
const char* baseName(const char* file) {
    if (!file) return "?";
    const char* base = file;
    for (const char* p = file; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

unsigned char* userData(MMDBHeader* block) {
    return reinterpret_cast<unsigned char*>(block + 1);
}

struct MMDebug : HeapManager {
    RefCount refs;
    HeapManager* inner = nullptr;
    SpinLock lock;
    MMDBHeader* live = nullptr;
    size_t total = 0;
    size_t peak = 0;
    size_t largest = 0;
    unsigned long seq = 0;

    ~MMDebug();

    void* allocate(size_t size, const char* file, int line);
    void release(void* pointer);
};

// The header of a user pointer, after checking that nothing wrote over the
// magic or either guard.
MMDBHeader* checkedBlock(void* pointer) {
    // The magic and the prologue are checked before the size is used, because the size decides
    // where the trailing guard is looked for.
    MMDBHeader* block = reinterpret_cast<MMDBHeader*>(pointer) - 1;
    HEAP_ASSERT(block->magic == MMDB_MAGIC);
    const unsigned char* prologue = block->prologue;
    for (size_t i = 0; i < kGuardBytes; ++i) HEAP_ASSERT(prologue[i] == PROLOGUE_BYTE);
    const unsigned char* epilogue = userData(block) + block->size;
    for (size_t i = 0; i < kGuardBytes; ++i) HEAP_ASSERT(epilogue[i] == EPILOGUE_BYTE);
    return block;
}

void* MMDebug::allocate(size_t size, const char* file, int line) {
    // Keeps size + kOverhead from wrapping round to a small request that the header and guards
    // would overrun.
    HEAP_ASSERT(size <= SIZE_MAX - kOverhead);
    auto* block =
        static_cast<MMDBHeader*>(inner->lpVtbl->sh_malloc(inner, size + kOverhead, file, line));
    if (!block) {
        std::fprintf(stderr, "Failed to allocate memory: %lu bytes   %s  line %d\n",
                     static_cast<unsigned long>(size), file ? file : "?", line);
        return nullptr;
    }
    block->magic = MMDB_MAGIC;
    block->file = baseName(file);
    block->line = static_cast<unsigned long>(line);
    block->size = size;
    std::memset(block->prologue, PROLOGUE_BYTE, kGuardBytes);
    // The guard starts right after the last user byte, with no rounding, so even a one-byte
    // overrun of an odd size changes it.
    std::memset(userData(block) + size, EPILOGUE_BYTE, kGuardBytes);
    SpinGuard hold(&lock);
    block->seq = ++seq;
    // New blocks go in at the head, so the leak report runs from newest to oldest. A null prev
    // marks the head, which release relies on.
    block->prev = nullptr;
    block->next = live;
    if (live) live->prev = block;
    live = block;
    // Only user bytes are counted. Allocating 100 and 50, freeing the 100 and allocating 30 leaves
    // total 80, peak 150 and largest 100.
    total += size;
    if (total > peak) peak = total;
    if (size > largest) largest = size;
    return userData(block);
}

// The block leaves the list before the inner heap gets it back, so the list never links to memory
// already returned.
void MMDebug::release(void* pointer) {
    MMDBHeader* block = checkedBlock(pointer);
    {
        SpinGuard hold(&lock);
        if (block->prev)
            block->prev->next = block->next;
        else
            live = block->next;
        if (block->next) block->next->prev = block->prev;
        total -= block->size;
    }
    inner->lpVtbl->sh_free(inner, block);
}

// Prints at most 5 rows of 16 bytes, hex first and then text. A 40-byte block gives rows of 16, 16
// and 8; an empty one gives only the title.
void dump(const char* title, const unsigned char* data, size_t size) {
    std::fprintf(stderr, "%s:\n", title);
    for (int line = 0; line < kDumpLines && size_t(line) * kDumpWidth < size; ++line) {
        const unsigned char* row = data + size_t(line) * kDumpWidth;
        size_t n = size - size_t(line) * kDumpWidth;
        if (n > kDumpWidth) n = kDumpWidth;
        for (size_t i = 0; i < n; ++i) std::fprintf(stderr, "%02x ", row[i]);
        // Only printable ASCII goes out as it is, so the report stays one text.
        for (size_t i = 0; i < n; ++i)
            std::fputc(row[i] >= 0x20 && row[i] < 0x7F ? row[i] : '.', stderr);
        std::fputc('\n', stderr);
    }
}

MMDebug::~MMDebug() {
    if (!live) std::fputs("No leaks detected\n", stderr);
    for (MMDBHeader* block = live; block;) {
        // The link lives inside the block, so it is read before the block is freed.
        MMDBHeader* next = block->next;
        std::fprintf(stderr, "Unreleased %lu bytes @ %p, alloc seq # %lu, called from %s:%lu\n",
                     static_cast<unsigned long>(block->size), static_cast<void*>(userData(block)),
                     block->seq, block->file, block->line);
        dump("Contents", userData(block), block->size);
        inner->lpVtbl->sh_free(inner, block);
        block = next;
    }
    std::fprintf(stderr, "MMDB: peak allocation %lu\n", static_cast<unsigned long>(peak));
    std::fprintf(stderr, "MMDB: single largest allocation %lu\n",
                 static_cast<unsigned long>(largest));
    // A leaked block of zero bytes is listed above but adds nothing here.
    if (total)
        std::fprintf(stderr, "      !!! unfreed allocation %lu\n",
                     static_cast<unsigned long>(total));
    std::fflush(stderr);
    inner->lpVtbl->Release(inner);
}

void* dbgMalloc(HeapManager* iface, size_t size, const char* file, int line) {
    return self<MMDebug>(iface)->allocate(size, file, line);
}

void dbgFree(HeapManager* iface, void* pointer) {
    MMDebug* h = self<MMDebug>(iface);
    if (pointer) h->release(pointer);
}

void* dbgCalloc(HeapManager* iface, size_t count, size_t size, const char* file, int line) {
    MMDebug* h = self<MMDebug>(iface);
    // Testing size first avoids a division by zero; the division then refuses a product that would
    // wrap.
    if (size && count > SIZE_MAX / size) return nullptr;
    void* p = h->allocate(count * size, file, line);
    if (p) std::memset(p, 0, count * size);
    return p;
}

// Always moves the data to a new block, so the old pointer is invalid after success. A size of 0
// yields a new empty block rather than a plain free.
void* dbgRealloc(HeapManager* iface, void* pointer, size_t size, const char* file, int line) {
    MMDebug* h = self<MMDebug>(iface);
    if (!pointer) return h->allocate(size, file, line);
    size_t old = checkedBlock(pointer)->size;
    void* fresh = h->allocate(size, file, line);
    // The old block is still live and unchanged here, so the caller keeps it on failure.
    if (!fresh) return nullptr;
    std::memcpy(fresh, pointer, old < size ? old : size);
    h->release(pointer);
    return fresh;
}

HeapManager* innerOf(HeapManager* iface) {
    return self<MMDebug>(iface)->inner;
}

int dbgIsPrivate(HeapManager* iface) {
    HeapManager* inner = innerOf(iface);
    return inner->lpVtbl->isPrivate(inner);
}

int dbgStartCritical(HeapManager* iface) {
    HeapManager* inner = innerOf(iface);
    return inner->lpVtbl->startCritical(inner);
}

int dbgEndCritical(HeapManager* iface) {
    HeapManager* inner = innerOf(iface);
    return inner->lpVtbl->endCritical(inner);
}

void* dbgSetRoot(HeapManager* iface, void* root) {
    HeapManager* inner = innerOf(iface);
    return inner->lpVtbl->setRoot(inner, root);
}

void* dbgGetRoot(HeapManager* iface) {
    HeapManager* inner = innerOf(iface);
    return inner->lpVtbl->getRoot(inner);
}

int dbgSetPreserve(HeapManager* iface) {
    HeapManager* inner = innerOf(iface);
    return inner->lpVtbl->setPreserve(inner);
}

int dbgClearPreserve(HeapManager* iface) {
    HeapManager* inner = innerOf(iface);
    return inner->lpVtbl->clearPreserve(inner);
}

// Entries are matched by position, so their order must follow the slots of HeapManagerVtbl.
const HeapManagerVtbl kMMDebugVtbl = {
    heapAddRef<MMDebug>, heapRelease<MMDebug>, dbgMalloc,        dbgFree,        dbgCalloc,
    dbgRealloc,          dbgIsPrivate,         dbgStartCritical, dbgEndCritical, dbgSetRoot,
    dbgGetRoot,          dbgSetPreserve,       dbgClearPreserve,
};

}  // namespace

extern "C" HeapManager* newMMDebug(HeapManager* inner) {
    HEAP_ASSERT(inner != nullptr);
    auto* h = new (std::nothrow) MMDebug;
    if (!h) return nullptr;
    h->lpVtbl = &kMMDebugVtbl;
    // This reference is the wrapper's own and is given back by its destructor. It is taken only
    // after the wrapper exists, so a failed creation leaves the inner heap's count alone.
    inner->lpVtbl->AddRef(inner);
    h->inner = inner;
    return h;
}
