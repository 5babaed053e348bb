// Manual-reset events. A signal lets through exactly the threads waiting at that
// moment (each consumes one pending release) and every later wait until a reset.
#include <cstdlib>

#include "platform/PlatInternal.h"

using namespace platform_internal;

// Builds events from a mutex, a condition variable and two counters. A waiter that finds the event
// unsignalled adds itself to waiters and sleeps; a signal copies that number to pending and wakes
// everyone, and each thread leaving takes one from pending. State, waiters and pending are read
// and changed under the event's mutex. Callers pass the address of their handle, which lets
// closing repoint it.
struct TESKplatEventRecord {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int flag;  // stored, never read
    int state;
    int waiters;
    int pending;
};

namespace {

constexpr int kNotSignalled = 0;
constexpr int kSignalled = 1;
constexpr int kClosed = 2;

// Closed events are pointed here, so that a stale handle meets a closed event.
TESKplatEventRecord g_closedEvent = {
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, kClosed, 0, 0};

unsigned long ul(const void* p) {
    return reinterpret_cast<unsigned long>(p);
}

// Compares addresses and never looks inside the record, so a closed handle is turned away before
// its mutex is touched.
bool usable(TESKplatEvent* h) {
    return h && *h && *h != &g_closedEvent;
}

}  // namespace

extern "C" {

TESKplatEvent TESKplatCreateEvent(int flag) {
    trace("[%lX]TESKplatCreateEvent: Call %lX", static_cast<unsigned long>(flag));
    // calloc leaves waiters and pending at 0, as the first wait expects.
    auto* e = static_cast<TESKplatEventRecord*>(calloc(1, sizeof(TESKplatEventRecord)));
    if (e) {
        if (pthread_mutex_init(&e->mutex, nullptr) != 0) {
            free(e);
            e = nullptr;
        } else if (pthread_cond_init(&e->cond, nullptr) != 0) {
            pthread_mutex_destroy(&e->mutex);
            free(e);
            e = nullptr;
        } else {
            e->flag = flag;
            e->state = kNotSignalled;
        }
    }
    trace("[%lX]TESKplatCreateEvent: return %lX", ul(e));
    return e;
}

int TESKplatSignalEvent(TESKplatEvent* h) {
    trace("[%lX]TESKplatSignalEvent: Call %lX", ul(h));
    if (!usable(h)) return fail("TESKplatSignalEvent", EINVAL);
    TESKplatEventRecord* e = *h;
    pthread_mutex_lock(&e->mutex);
    e->state = kSignalled;
    // Assigned, not added: with 3 threads asleep, two signals in a row leave 3 releases, not 6.
    e->pending = e->waiters;
    pthread_cond_broadcast(&e->cond);
    pthread_mutex_unlock(&e->mutex);
    trace("[%lX]TESKplatSignalEvent: return %lX", 1ul);
    return 1;
}

int TESKplatResetEvent(TESKplatEvent* h) {
    trace("[%lX]TESKplatResetEvent: Call %lX", ul(h));
    if (!usable(h)) return fail("TESKplatResetEvent", EINVAL);
    TESKplatEventRecord* e = *h;
    pthread_mutex_lock(&e->mutex);
    // pending is left alone, so threads already released by a signal still get out if the reset
    // comes before they run.
    e->state = kNotSignalled;
    pthread_mutex_unlock(&e->mutex);
    trace("[%lX]TESKplatResetEvent: return %lX", 1ul);
    return 1;
}

// An ms of 0 waits without limit. A timeout still returns 1, with TESKPLAT_WAIT_TIMEOUT in out and
// ETIMEDOUT in errno; 0 means the wait itself failed.
int TESKplatWaitEvent(TESKplatEvent* h, U32 ms, int* out) {
    trace("[%lX]TESKplatWaitEvent: Call %lX %ld %lX", ul(h), static_cast<long>(ms), ul(out));
    if (out) *out = TESKPLAT_WAIT_ERROR;
    int result = 1, error = 0, status = TESKPLAT_WAIT_ERROR;
    timespec deadline{};
    if (!usable(h)) {
        result = 0;
        error = EINVAL;
    } else if (ms && !makeDeadline(ms, &deadline)) {
        result = 0;
        error = errno;
    } else {
        TESKplatEventRecord* e = *h;
        pthread_mutex_lock(&e->mutex);
        if (e->state == kSignalled) {
            status = TESKPLAT_WAIT_DONE;
        } else {
            ++e->waiters;
            while (status == TESKPLAT_WAIT_ERROR) {
                int r = ms ? pthread_cond_timedwait(&e->cond, &e->mutex, &deadline)
                           : pthread_cond_wait(&e->cond, &e->mutex);
                // Checked before the wait's own result, so a release that arrives together with
                // the timeout counts as done. A wake-up with no release and no error sleeps again.
                if (e->pending > 0) {
                    --e->pending;
                    status = TESKPLAT_WAIT_DONE;
                } else if (r == ETIMEDOUT) {
                    status = TESKPLAT_WAIT_TIMEOUT;
                    error = ETIMEDOUT;
                } else if (r != 0) {
                    result = 0;
                    error = r;
                    break;
                }
            }
            // Done, timed out and failed waits all pass here; a count left too high would make
            // closing refuse for good.
            --e->waiters;
        }
        pthread_mutex_unlock(&e->mutex);
    }
    if (out) *out = status;
    if (error) errno = error;
    trace("[%lX]TESKplatWaitEvent: return %d (%d, %d)", result, error, status);
    return result;
}

int TESKplatGetEventStatus(TESKplatEvent* h, int* out) {
    trace("[%lX]TESKplatGetEventStatus: Call %lX %lX", ul(h), ul(out));
    if (out) *out = 0;
    // A bad or closed handle is a failure like in every other call, not an
    // unsignalled event.
    if (!usable(h) || !out) return fail("TESKplatGetEventStatus", EINVAL);
    TESKplatEventRecord* e = *h;
    pthread_mutex_lock(&e->mutex);
    *out = e->state == kSignalled;
    pthread_mutex_unlock(&e->mutex);
    return traceReturn("TESKplatGetEventStatus", 1);
}

int TESKplatCloseEvent(TESKplatEvent* h) {
    trace("[%lX]TESKplatCloseEvent: Call %lX", ul(h));
    if (!usable(h)) return fail("TESKplatCloseEvent", EINVAL);
    TESKplatEventRecord* e = *h;
    pthread_mutex_lock(&e->mutex);
    // An event with sleeping waiters is refused with EINVAL and stays usable, since its mutex and
    // condition are still in use.
    bool busy = e->waiters > 0;
    pthread_mutex_unlock(&e->mutex);
    if (busy) return fail("TESKplatCloseEvent", EINVAL);
    *h = &g_closedEvent;
    // The caller's handle already points to the shared closed event, so closing it a second time
    // fails with EINVAL instead of freeing twice.
    pthread_cond_destroy(&e->cond);
    pthread_mutex_destroy(&e->mutex);
    free(e);
    return traceReturn("TESKplatCloseEvent", 1);
}

}  // extern "C"
