// Threads with a registry: 32 buckets, each a placeholder record heading a circular
// list of the records whose number falls into it, guarded by the bucket's mutex.
// A closed handle is pointed at its bucket's placeholder, so that later calls see
// an ended thread instead of freed memory.
#include <cstdlib>
#include <ctime>

#include "platform/PlatInternal.h"

using namespace platform_internal;

// One thread as its handle sees it. The bucket mutex guards the state, the exit status, the waiter
// count and the links, and `cond` is signalled when the thread ends. The number picks the bucket,
// so it must not change while the record is linked.
struct TESKplatThreadRecord {
    U32 number;
    pthread_cond_t cond;
    pthread_t tid;
    S32 state;
    // Threads now inside TESKplatWaitThread; while this is above 0 the record may not be freed.
    S32 waiters;
    TESKplatThreadFn fn;
    void* arg;
    intptr_t exitStatus;
    TESKplatThreadRecord* next;
    TESKplatThreadRecord* prev;
};

namespace {

constexpr U32 kBuckets = 32;

struct Bucket {
    TESKplatThreadRecord placeholder;
    pthread_mutex_t mutex;
};

Bucket g_buckets[kBuckets];
pthread_once_t g_once = PTHREAD_ONCE_INIT;
pthread_key_t g_selfKey;
// g_selfKey may be used only when this is true.
bool g_keyCreated = false;
// Starts so that the first thread gets number 32, past the placeholders.
U32 g_nextNumber = kBuckets;

intptr_t placeholderFn(void*) {
    return TESKPLAT_EXIT_TERMINATED;
}

// Runs once, through g_once. Each placeholder is linked to itself, which is an empty ring, so link
// and unlink need no null checks. Its number equals its bucket index, so a handle pointed at it
// still leads to the right mutex.
void initialiseRegistry() {
    for (U32 i = 0; i < kBuckets; ++i) {
        TESKplatThreadRecord& p = g_buckets[i].placeholder;
        p.number = i;
        pthread_cond_init(&p.cond, nullptr);
        p.state = TESKPLAT_THREAD_CLOSED;
        p.exitStatus = TESKPLAT_EXIT_TERMINATED;
        p.fn = placeholderFn;
        p.next = p.prev = &p;
        pthread_mutex_init(&g_buckets[i].mutex, nullptr);
    }
    g_keyCreated = pthread_key_create(&g_selfKey, nullptr) == 0;
}

Bucket& bucketOf(U32 number) {
    return g_buckets[number % kBuckets];
}

// Inserts right behind the placeholder. The caller must hold the bucket's mutex, as for unlink and
// registered.
void link(Bucket& b, TESKplatThreadRecord* r) {
    TESKplatThreadRecord* head = &b.placeholder;
    r->next = head->next;
    r->prev = head;
    head->next->prev = r;
    head->next = r;
}

void unlink(TESKplatThreadRecord* r) {
    r->prev->next = r->next;
    r->next->prev = r->prev;
    r->next = r->prev = r;
}

// Compares addresses and never reads through `r`, so it may be asked about a record that has
// already been freed.
bool registered(Bucket& b, const TESKplatThreadRecord* r) {
    for (const TESKplatThreadRecord* p = b.placeholder.next; p != &b.placeholder; p = p->next)
        if (p == r) return true;
    return false;
}

// Body of each created thread: it detaches itself, stores its record for TESKplatExitThread, runs
// the function and publishes the result. Since the thread is detached it cannot be joined; waiters
// rely on the record's state and condition instead.
void* startRoutine(void* param) {
    auto* r = static_cast<TESKplatThreadRecord*>(param);
    // The record may be closed and freed once the thread has ended, so only the
    // bucket index is kept for the final lookup.
    Bucket& b = bucketOf(r->number);
    bool ok = pthread_detach(pthread_self()) == 0;
    // Once a step has failed `ok` stays false, so the function is not run and the record ends as
    // START_FAILED.
    ok = ok && g_keyCreated && pthread_setspecific(g_selfKey, r) == 0;
    pthread_mutex_lock(&b.mutex);
    r->state = TESKPLAT_THREAD_RUNNING;
    // Copied under the lock so that the function runs without it; holding the mutex would block
    // calls on threads of the same bucket.
    TESKplatThreadFn fn = r->fn;
    void* arg = r->arg;
    pthread_mutex_unlock(&b.mutex);

    intptr_t result = ok ? fn(arg) : TESKPLAT_EXIT_TERMINATED;
    // A cancellation still pending from TESKplatTerminateThread ends the thread here, before the
    // result below could replace the terminated state.
    pthread_testcancel();

    pthread_mutex_lock(&b.mutex);
    // After a termination the handle may have been closed while the function was still running, so
    // the record is written only if it is still linked.
    if (registered(b, r)) {
        r->state = ok ? TESKPLAT_THREAD_FINISHED : TESKPLAT_THREAD_START_FAILED;
        r->exitStatus = ok ? result : TESKPLAT_EXIT_TERMINATED;
        pthread_cond_broadcast(&r->cond);
    }
    pthread_mutex_unlock(&b.mutex);
    return nullptr;
}

// Turns a delay into the absolute time pthread_cond_timedwait expects. With 1500 ms and a current
// tv_nsec of 700,000,000, the sum is 1,200,000,000, so one more second is carried and 200,000,000
// remains.
bool deadlineIn(U32 ms, timespec* deadline) {
    if (clock_gettime(CLOCK_REALTIME, deadline) != 0) return false;
    deadline->tv_sec += ms / 1000;
    deadline->tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline->tv_nsec >= 1000000000L) {
        deadline->tv_sec += 1;
        deadline->tv_nsec -= 1000000000L;
    }
    return true;
}

unsigned long ul(const void* p) {
    return reinterpret_cast<unsigned long>(p);
}

}  // namespace

namespace platform_internal {
bool makeDeadline(U32 ms, timespec* deadline) {
    return deadlineIn(ms, deadline);
}
}  // namespace platform_internal

extern "C" {

TESKplatThread TESKplatCreateThread(TESKplatThreadFn fn, void* arg) {
    trace("[%lX]TESKplatCreateThread: Call %lX %lX", ul(reinterpret_cast<void*>(fn)), ul(arg));
    pthread_once(&g_once, initialiseRegistry);
    TESKplatThreadRecord* r = nullptr;
    if (!fn) {
        errno = EINVAL;
    } else if ((r = static_cast<TESKplatThreadRecord*>(calloc(1, sizeof(TESKplatThreadRecord))))) {
        // Relaxed order is enough because the number has to be unique but orders no other memory
        // access.
        r->number = __atomic_fetch_add(&g_nextNumber, 1, __ATOMIC_RELAXED);
        pthread_cond_init(&r->cond, nullptr);
        r->state = TESKPLAT_THREAD_CREATED;
        r->exitStatus = TESKPLAT_STILL_ACTIVE;
        r->fn = fn;
        r->arg = arg;
        Bucket& b = bucketOf(r->number);
        pthread_mutex_lock(&b.mutex);
        // Linked before the thread starts, so that startRoutine finds its record registered even
        // if the function returns at once.
        link(b, r);
        pthread_mutex_unlock(&b.mutex);
        int e = pthread_create(&r->tid, nullptr, startRoutine, r);
        if (e != 0) {
            pthread_mutex_lock(&b.mutex);
            // The thread never started, so no one else uses the record: it is taken out of the
            // ring and freed here.
            unlink(r);
            pthread_mutex_unlock(&b.mutex);
            pthread_cond_destroy(&r->cond);
            free(r);
            r = nullptr;
            // pthread_create returns its error instead of setting errno, and storing it after the
            // cleanup keeps those calls from overwriting it.
            errno = e;
        }
    }
    trace("[%lX]TESKplatCreateThread: return %lX", ul(r));
    if (!r) trace("[%lX]TESKplatCreateThread: errno %d", errno);
    return r;
}

// Gives 1 for a thread that is created or running and 0 for one that has ended. A closed handle
// points at a placeholder, whose state is CLOSED, and so gives 0 too.
int TESKplatCheckThread(TESKplatThread* h) {
    trace("[%lX]TESKplatCheckThread: Call %lX", ul(h));
    if (!h || !*h) return fail("TESKplatCheckThread", EINVAL);
    Bucket& b = bucketOf((*h)->number);
    pthread_mutex_lock(&b.mutex);
    int alive = (*h)->state == TESKPLAT_THREAD_CREATED || (*h)->state == TESKPLAT_THREAD_RUNNING;
    pthread_mutex_unlock(&b.mutex);
    return traceReturn("TESKplatCheckThread", alive);
}

int TESKplatGetThreadExitStatus(TESKplatThread* h, intptr_t* out) {
    trace("[%lX]TESKplatGetThreadExitStatus: Call %lX %lX", ul(h), ul(out));
    if (!h || !*h || !out) return fail("TESKplatGetThreadExitStatus", EINVAL);
    Bucket& b = bucketOf((*h)->number);
    // Until the thread ends, the status is the STILL_ACTIVE value set at creation; a closed handle
    // yields the placeholder's EXIT_TERMINATED.
    pthread_mutex_lock(&b.mutex);
    *out = (*h)->exitStatus;
    pthread_mutex_unlock(&b.mutex);
    return traceReturn("TESKplatGetThreadExitStatus", 1);
}

// Waits without limit when ms is 0. A timeout is still a successful call: the result is 1 and *out
// tells the two outcomes apart.
int TESKplatWaitThread(TESKplatThread* h, U32 ms, int* out) {
    trace("[%lX]TESKplatWaitThread: Call %lX %ld %lX [%lX]", ul(h), static_cast<long>(ms), ul(out),
          ul(h ? *h : nullptr));
    const char* name = "TESKplatWaitThread";
    if (out) *out = TESKPLAT_WAIT_ERROR;
    if (!h || !*h) return fail(name, EINVAL);
    timespec deadline{};
    if (ms && !deadlineIn(ms, &deadline)) return traceReturn(name, 0);
    TESKplatThreadRecord* r = *h;
    Bucket& b = bucketOf(r->number);
    pthread_mutex_lock(&b.mutex);
    // Waiting releases the mutex, so this count is what stops TESKplatCloseThread from freeing the
    // record in the meantime.
    ++r->waiters;
    bool timedOut = false;
    // Loops because a condition wait may wake without cause; the deadline is absolute, so a
    // repeated wait does not extend it. The test relies on the created and running states being
    // numbered below FINISHED. A timeout counts only if the thread has not ended by then.
    while (r->state < TESKPLAT_THREAD_FINISHED && !timedOut) {
        if (ms == 0)
            pthread_cond_wait(&r->cond, &b.mutex);
        else
            timedOut = pthread_cond_timedwait(&r->cond, &b.mutex, &deadline) == ETIMEDOUT &&
                       r->state < TESKPLAT_THREAD_FINISHED;
    }
    --r->waiters;
    pthread_mutex_unlock(&b.mutex);
    if (out) *out = timedOut ? TESKPLAT_WAIT_TIMEOUT : TESKPLAT_WAIT_DONE;
    return traceReturn(name, 1);
}

int TESKplatTerminateThread(TESKplatThread* h) {
    trace("[%lX]TESKplatTerminateThread: Call %lX", ul(h));
    if (!h || !*h) return fail("TESKplatTerminateThread", EINVAL);
    TESKplatThreadRecord* r = *h;
    Bucket& b = bucketOf(r->number);
    pthread_mutex_lock(&b.mutex);
    int result = 1, error = 0;
    // A thread that has not reached its running state is refused with EDEADLK, so the caller may
    // try again later. One that has already ended is left as it is and reported as success.
    if (r->state == TESKPLAT_THREAD_CREATED) {
        result = 0;
        error = EDEADLK;
    } else if (r->state == TESKPLAT_THREAD_RUNNING) {
        // Recorded by the caller, not by the cancelled thread, so waiters wake at once even if
        // that thread takes time to reach a cancellation point.
        r->state = TESKPLAT_THREAD_TERMINATED;
        r->exitStatus = TESKPLAT_EXIT_TERMINATED;
        pthread_cancel(r->tid);
        pthread_cond_broadcast(&r->cond);
    }
    pthread_mutex_unlock(&b.mutex);
    if (!result) return fail("TESKplatTerminateThread", error);
    return traceReturn("TESKplatTerminateThread", 1);
}

void TESKplatExitThread(intptr_t status) {
    trace("[%lX]TESKplatExitThread: Call %lX", static_cast<unsigned long>(status));
    pthread_once(&g_once, initialiseRegistry);
    auto* r =
        g_keyCreated ? static_cast<TESKplatThreadRecord*>(pthread_getspecific(g_selfKey)) : nullptr;
    // A thread not created here has no record and simply exits. For the others the status must be
    // stored now, because pthread_exit does not return to startRoutine.
    if (r) {
        Bucket& b = bucketOf(r->number);
        pthread_mutex_lock(&b.mutex);
        r->exitStatus = status;
        r->state = TESKPLAT_THREAD_TERMINATED;
        pthread_cond_broadcast(&r->cond);
        pthread_mutex_unlock(&b.mutex);
    }
    trace("[%lX]TESKplatExitThread calling pthread_exit()");
    pthread_exit(nullptr);
}

// Frees the record of an ended thread and points the handle at the placeholder. A second close
// through that handle finds the state CLOSED and fails with EINVAL instead of freeing twice. A
// live thread or one with waiters gives EDEADLK and keeps its record.
int TESKplatCloseThread(TESKplatThread* h) {
    pthread_testcancel();
    trace("[%lX]TESKplatCloseThread: Call %lX", ul(h));
    if (!h || !*h) return fail("TESKplatCloseThread", EINVAL);
    TESKplatThreadRecord* r = *h;
    Bucket& b = bucketOf(r->number);
    pthread_mutex_lock(&b.mutex);
    int error = 0;
    if (r->state == TESKPLAT_THREAD_CLOSED)
        error = EINVAL;
    else if (r->state == TESKPLAT_THREAD_CREATED || r->state == TESKPLAT_THREAD_RUNNING ||
             r->waiters > 0)
        error = EDEADLK;
    else
        unlink(r);
    pthread_mutex_unlock(&b.mutex);
    if (error) return fail("TESKplatCloseThread", error);
    // Done after unlocking: the record has left the ring, so startRoutine can no longer find it
    // there.
    pthread_cond_destroy(&r->cond);
    free(r);
    *h = &b.placeholder;
    return traceReturn("TESKplatCloseThread", 1);
}

S32 TESKplatThreadsafeIncrement(S32* p) {
    if (!p) {
        errno = EINVAL;
        return -1;
    }
    return ++*p;
}

S32 TESKplatThreadsafeDecrement(S32* p) {
    if (!p) {
        errno = EINVAL;
        return -1;
    }
    return --*p;
}

S32 ThreadsafeIncrement(S32* p) {
    return p ? ++*p : -1;
}
S32 ThreadsafeDecrement(S32* p) {
    return p ? --*p : -1;
}

}  // extern "C"
