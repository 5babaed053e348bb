// Shared by the heap managers only: an assertion that stays on in optimised
// builds (a heap's checks are worth nothing if they vanish with NDEBUG), the
// reference count every heap object carries, and the spin lock of the shared
// heaps.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/PlatTypes.h"

namespace platform_internal {

[[noreturn]] inline void heapAssertFailed(const char* expression, const char* function,
                                          const char* file, int line) {
    std::fprintf(stderr, "Assertion failed: (%s), function %s, file %s, line %d.\n", expression,
                 function, file, line);
    std::fflush(stderr);
    std::abort();
}

#define HEAP_ASSERT(expression) \
    ((expression)               \
         ? (void)0              \
         : ::platform_internal::heapAssertFailed(#expression, __func__, __FILE__, __LINE__))

// The count starts at 1 for the creator. release() gives the new count; the
// caller destroys the object when it reaches 0.
class RefCount {
  public:
    int add() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
    int release() {
        int before = count_.load(std::memory_order_relaxed);
        do {
            HEAP_ASSERT(before > 0);
        } while (!count_.compare_exchange_weak(before, before - 1, std::memory_order_acq_rel));
        return before - 1;
    }

  private:
    std::atomic<int> count_{1};
};

// Compare-and-swap with a zero-length sleep between tries: the holder is
// expected to leave within a few instructions, so yielding beats parking.
class SpinLock {
  public:
    void lock() {
        bool expected = false;
        while (!held_.compare_exchange_weak(expected, true, std::memory_order_acquire)) {
            expected = false;
            timespec zero{0, 0};
            nanosleep(&zero, nullptr);
        }
    }
    void unlock() { held_.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> held_{false};
};

class SpinGuard {
  public:
    SpinGuard(SpinLock* lock) : lock_(lock) {
        if (lock_) lock_->lock();
    }
    ~SpinGuard() {
        if (lock_) lock_->unlock();
    }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

  private:
    SpinLock* lock_;
};

// The object behind an interface pointer: every heap object derives from its
// interface structure, whose only member is the method table.
template <typename Object, typename Interface>
Object* self(Interface* iface) {
    HEAP_ASSERT(iface != nullptr);
    return static_cast<Object*>(iface);
}

// The AddRef and Release slots of every heap object: the last release deletes it.
template <typename Object, typename Interface>
S32 heapAddRef(Interface* iface) {
    return self<Object>(iface)->refs.add();
}

template <typename Object, typename Interface>
S32 heapRelease(Interface* iface) {
    Object* o = self<Object>(iface);
    int left = o->refs.release();
    if (left == 0) delete o;
    return left;
}

}  // namespace platform_internal
