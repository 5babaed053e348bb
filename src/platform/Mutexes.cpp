// Unnamed mutexes, anonymous semaphores, read-write locks and the shared-memory
// and process stubs of the TESKplat family.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/PlatInternal.h"

using namespace platform_internal;

struct TESKplatSemaphoreRecord {
    sem_t* sem;
};

struct TESKplatRWLockRecord {
    pthread_rwlock_t lock;
};

namespace platform_internal {

// Failure is reported as TESKPLAT_NO_MUTEX, so the helpers below test for that value as well as
// for null. The mutex has default attributes: a thread must not lock it again while holding it.
TESKplatMutex openMutexUntraced() {
    auto* m = static_cast<TESKplatMutexRecord*>(calloc(1, sizeof(TESKplatMutexRecord)));
    if (!m) return TESKPLAT_NO_MUTEX;
    if (pthread_mutex_init(&m->mutex, nullptr) != 0) {
        free(m);
        return TESKPLAT_NO_MUTEX;
    }
    return m;
}

int lockMutexUntraced(TESKplatMutex m) {
    if (!m || m == TESKPLAT_NO_MUTEX) {
        errno = EINVAL;
        return 0;
    }
    // pthread calls return their error number and leave errno alone, so it is copied there for
    // callers that report errno. Success leaves errno as it was.
    int r = pthread_mutex_lock(&m->mutex);
    if (r) errno = r;
    return r == 0;
}

int unlockMutexUntraced(TESKplatMutex m) {
    if (!m || m == TESKPLAT_NO_MUTEX) {
        errno = EINVAL;
        return 0;
    }
    int r = pthread_mutex_unlock(&m->mutex);
    if (r) errno = r;
    return r == 0;
}

// Takes the address of the handle so that it can be cleared: a second close through the same
// variable fails with EINVAL.
int closeMutexUntraced(TESKplatMutex* h) {
    if (!h || !*h || *h == TESKPLAT_NO_MUTEX) {
        errno = EINVAL;
        return 0;
    }
    // When destroying fails, the record is kept and the handle stays as it was.
    int r = pthread_mutex_destroy(&(*h)->mutex);
    if (r) {
        errno = r;
        return 0;
    }
    free(*h);
    *h = nullptr;
    return 1;
}

// Opens a POSIX semaphore under a fresh name and unlinks the name at once, so
// that the semaphore belongs to this process alone.
sem_t* openAnonymousSemaphore(unsigned initial) {
    // The lock gives concurrent callers different numbers. After 99999 the number starts again at
    // 0, which can work because earlier names are unlinked right after opening.
    static pthread_mutex_t counterLock = PTHREAD_MUTEX_INITIALIZER;
    static unsigned counter = 0;
    pthread_mutex_lock(&counterLock);
    unsigned n = counter % 100000;
    ++counter;
    pthread_mutex_unlock(&counterLock);
    char name[40];
    // Both numbers are cut to five digits, so process id 1234567 with n = 0 gives
    // "/zelmor_34567_00000", 19 characters.
    snprintf(name, sizeof name, "/zelmor_%05u_%05u", static_cast<unsigned>(getpid()) % 100000, n);
    // O_EXCL makes a name clash fail; without it the call would join the existing semaphore and
    // ignore `initial`. Mode 0 grants no access by name during the moment the name exists.
    sem_t* s = sem_open(name, O_CREAT | O_EXCL, 0, initial);
    if (s == SEM_FAILED) return nullptr;
    // Only the name goes away here; the semaphore itself lives on until sem_close.
    sem_unlink(name);
    return s;
}

}  // namespace platform_internal

extern "C" {

TESKplatMutex TESKplatOpenMutex(const TCHAR* name) {
    // trace() puts the thread id in front of the arguments, so the first %lX of a format is filled
    // without appearing in the call.
    trace("[%lX]TESKplatOpenMutex: Call %lX", reinterpret_cast<unsigned long>(name));
    if (name) {
        // Only unnamed mutexes exist; a name is a programming error.
        fputs("TESKplatOpenMutex called for a named mutex\n", stderr);
        abort();
    }
    TESKplatMutex m = openMutexUntraced();
    trace("[%lX]TESKplatOpenMutex: return %lX", reinterpret_cast<unsigned long>(m));
    return m;
}

int TESKplatRequestMutex(TESKplatMutex* h) {
    trace("[%lX]TESKplatRequestMutex: Call %lX", reinterpret_cast<unsigned long>(h));
    if (!h) return fail("TESKplatRequestMutex", EINVAL);
    // Only the handle's address is checked here; a null or TESKPLAT_NO_MUTEX handle is refused
    // inside lockMutexUntraced, also with EINVAL. The wait for the mutex has no time limit.
    return traceReturn("TESKplatRequestMutex", lockMutexUntraced(*h));
}

int TESKplatReleaseMutex(TESKplatMutex* h) {
    trace("[%lX]TESKplatReleaseMutex: Call %lX", reinterpret_cast<unsigned long>(h));
    if (!h) return fail("TESKplatReleaseMutex", EINVAL);
    return traceReturn("TESKplatReleaseMutex", unlockMutexUntraced(*h));
}

int TESKplatCloseMutex(TESKplatMutex* h) {
    trace("[%lX]TESKplatCloseMutex: Call %lX", reinterpret_cast<unsigned long>(h));
    return traceReturn("TESKplatCloseMutex", closeMutexUntraced(h));
}

// A name is refused with null and EINVAL, whereas TESKplatOpenMutex aborts on one.
TESKplatSemaphore TESKplatCreateSemaphore(U32 initial, const TCHAR* name) {
    trace("[%lX]TESKplatCreateSemaphore: Call %lX %lX", static_cast<unsigned long>(initial),
          reinterpret_cast<unsigned long>(name));
    TESKplatSemaphore s = nullptr;
    if (name) {
        errno = EINVAL;
    } else if (auto* rec = static_cast<TESKplatSemaphoreRecord*>(
                   calloc(1, sizeof(TESKplatSemaphoreRecord)))) {
        rec->sem = openAnonymousSemaphore(initial);
        if (rec->sem) {
            s = rec;
        } else {
            // free may change errno, so the reason for the failed open is kept across it for the
            // trace and the caller.
            int e = errno;
            free(rec);
            errno = e;
        }
    }
    trace("[%lX]TESKplatCreateSemaphore: return %lX", reinterpret_cast<unsigned long>(s));
    if (!s) trace("[%lX]TESKplatCreateSemaphore: errno %d", errno);
    return s;
}

int TESKplatPostSemaphore(TESKplatSemaphore* h) {
    trace("[%lX]TESKplatPostSemaphore: Call %lX", reinterpret_cast<unsigned long>(h));
    if (!h || !*h) return fail("TESKplatPostSemaphore", EINVAL);
    return traceReturn("TESKplatPostSemaphore", sem_post((*h)->sem) == 0);
}

// Returns 1 only when the count was taken; *out tells a timeout from an error. The first try never
// blocks. After it, ms = 0 waits without limit, and other values poll until a deadline.
int TESKplatWaitSemaphore(TESKplatSemaphore* h, U32 ms, int* out) {
    trace("[%lX]TESKplatWaitSemaphore: Call %lX %ld %lX", reinterpret_cast<unsigned long>(h),
          static_cast<long>(ms), reinterpret_cast<unsigned long>(out));
    const char* name = "TESKplatWaitSemaphore";
    if (out) *out = TESKPLAT_WAIT_ERROR;
    if (!h || !*h) return fail(name, EINVAL);
    sem_t* s = (*h)->sem;
    if (sem_trywait(s) == 0) {
        if (out) *out = TESKPLAT_WAIT_DONE;
        return traceReturn(name, 1);
    }
    // EAGAIN means the count is zero and waiting makes sense; another error ends the call, with
    // *out still at TESKPLAT_WAIT_ERROR.
    if (errno != EAGAIN) return traceReturn(name, 0);
    if (ms == 0) {
        int r;
        // A signal handler can interrupt sem_wait with EINTR, which is no result, so the wait
        // starts again.
        while ((r = sem_wait(s)) != 0 && errno == EINTR) {
        }
        if (r != 0) return traceReturn(name, 0);
        if (out) *out = TESKPLAT_WAIT_DONE;
        return traceReturn(name, 1);
    }
    // The limit is about 33 minutes. It is tested after the first try, so an available semaphore
    // is taken even with a larger ms.
    if (ms > 2000000) return fail(name, EINVAL);
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Microseconds need the 64-bit arithmetic: the seconds since 1970 times 1,000,000 do not fit
    // in 32 bits.
    long long deadline = now.tv_sec * 1000000LL + now.tv_usec + ms * 1000LL;
    for (;;) {
        // Each round sleeps, tries, and only then tests the deadline, so a post during the last
        // sleep still counts. With ms = 25 the tries come at roughly 10, 20 and 30 ms, and the
        // timeout is reported after the third.
        usleep(10000);
        if (sem_trywait(s) == 0) {
            if (out) *out = TESKPLAT_WAIT_DONE;
            return traceReturn(name, 1);
        }
        if (errno != EAGAIN) return traceReturn(name, 0);
        gettimeofday(&now, nullptr);
        if (now.tv_sec * 1000000LL + now.tv_usec >= deadline) {
            if (out) *out = TESKPLAT_WAIT_TIMEOUT;
            return fail(name, ETIMEDOUT);
        }
    }
}

int TESKplatTrywaitSemaphore(TESKplatSemaphore* h, int* out) {
    trace("[%lX]TESKplatTrywaitSemaphore: Call %lX %lX", reinterpret_cast<unsigned long>(h),
          reinterpret_cast<unsigned long>(out));
    if (out) *out = 0;
    if (!h || !*h) return fail("TESKplatTrywaitSemaphore", EINVAL);
    if (sem_trywait((*h)->sem) == 0) {
        if (out) *out = 1;
        return traceReturn("TESKplatTrywaitSemaphore", 1);
    }
    // A zero count is a successful call: the result is 1 and *out stays 0. Callers must therefore
    // read *out to learn whether they hold the semaphore; the result is 0 only for real errors.
    return traceReturn("TESKplatTrywaitSemaphore", errno == EAGAIN);
}

int TESKplatCloseSemaphore(TESKplatSemaphore* h) {
    trace("[%lX]TESKplatCloseSemaphore: Call %lX", reinterpret_cast<unsigned long>(h));
    if (!h || !*h) return fail("TESKplatCloseSemaphore", EINVAL);
    // Unlike a failed mutex close, a failed sem_close still frees the record and clears the
    // handle, so the close cannot be repeated.
    int ok = sem_close((*h)->sem) == 0;
    free(*h);
    *h = nullptr;
    return traceReturn("TESKplatCloseSemaphore", ok);
}

// Gives null on failure, not a special value like the mutexes, so the calls below test only for
// null.
TESKplatRWLOCK TESKplatOpenRWLOCK(void) {
    auto* rw = static_cast<TESKplatRWLockRecord*>(calloc(1, sizeof(TESKplatRWLockRecord)));
    if (rw && pthread_rwlock_init(&rw->lock, nullptr) != 0) {
        free(rw);
        rw = nullptr;
    }
    return rw;
}

// Non-zero `write` asks for exclusive access, zero for access shared with other readers. Only
// failures reach the trace log, through fail(), which also sets errno.
int TESKplatRWLOCK_lock(TESKplatRWLOCK* h, int write) {
    if (!h || !*h) return fail("TESKplatRWLOCK_lock", EINVAL);
    int r = write ? pthread_rwlock_wrlock(&(*h)->lock) : pthread_rwlock_rdlock(&(*h)->lock);
    if (r) return fail("TESKplatRWLOCK_lock", r);
    return 1;
}

int TESKplatRWLOCK_unlock(TESKplatRWLOCK* h) {
    if (!h || !*h) return fail("TESKplatRWLOCK_unlock", EINVAL);
    // One call ends either kind of hold, so the caller need not say which it had.
    int r = pthread_rwlock_unlock(&(*h)->lock);
    if (r) return fail("TESKplatRWLOCK_unlock", r);
    return 1;
}

int TESKplatCloseRWLOCK(TESKplatRWLOCK* h) {
    if (!h || !*h) return fail("TESKplatCloseRWLOCK", EINVAL);
    // The record is freed only after a successful destroy; on failure the handle remains set.
    int r = pthread_rwlock_destroy(&(*h)->lock);
    if (r) return fail("TESKplatCloseRWLOCK", r);
    free(*h);
    *h = nullptr;
    return 1;
}

int TESKplatRegisterWithRWLOCK(TESKplatRWLOCK*) {
    return 1;
}
// Leaves the handle untouched and frees nothing; TESKplatCloseRWLOCK does that.
int TESKplatDeregisterCloseRWLOCK(TESKplatRWLOCK*) {
    return 1;
}
int TESKplatRWLOCK_isLocked(TESKplatRWLOCK*) {
    return 0;
}

// Opening gives -1, and mapping and resizing give null, whatever the arguments. Releasing and
// closing do nothing, so they may follow a failed open.
intptr_t TESKplatOpenSharedMemory(const TCHAR*, U32) {
    return -1;
}
void* TESKplatMapSharedMemory(intptr_t) {
    return nullptr;
}
void* TESKplatResizeSharedMemory(intptr_t, U32) {
    return nullptr;
}
void TESKplatReleaseSharedMemory(void*) {}
void TESKplatCloseSharedMemory(intptr_t) {}
// A constant, not the system's process id; openAnonymousSemaphore calls getpid() itself for its
// names.
U32 TESKplatGetProcessId(void) {
    return 0;
}
int TESKplatIsActiveProcess(U32) {
    return 0;
}

}  // extern "C"
