// VENG_ semaphores and mutexes. A named one is a System V set of three
// semaphores: 0 the count, 1 the number of processes that have it open, 2 a gate
// that is 1 once the set is set up, so that a process never waits on a set that
// another is still initialising.
#include "platform/VengSync.h"

#include <pthread.h>
#include <semaphore.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include "platform/PlatInternal.h"

// Provides counting semaphores and mutexes behind one handle type, backed either by objects inside
// the process or by a System V set found through a key hashed from the name. A create or open call
// allocates the record, wait and release calls branch on its kind, and a destroy call frees it and
// clears the caller's handle. A named mutex is a set whose count starts at 1, so both families
// share the same set helpers and differ only in seed and failure code.
struct VENG_SyncRecord {
    // Decides which pointers below are in use; the others stay null because records come from
    // calloc.
    int kind;
    sem_t* sem;              // kind 0 semaphore
    pthread_mutex_t* mutex;  // kind 0 mutex
    int* setId;              // kind 1: heap cell with the set id
};

namespace {

constexpr int kCount = 0;
constexpr int kUsers = 1;
constexpr int kGate = 2;

// The caller of semctl has to define this union itself; only val is used here, for SETVAL.
union SemArg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

// Applies all operations atomically or none of them, and starts again when a signal interrupts the
// wait. The buffer holds at most three operations, one for each semaphore of a set.
int semOp(int id, std::initializer_list<sembuf> ops) {
    sembuf buf[3];
    size_t n = 0;
    for (const auto& op : ops) buf[n++] = op;
    int r;
    while ((r = semop(id, buf, n)) != 0 && errno == EINTR) {
    }
    return r;
}

int setValue(int id, int which, int value) {
    SemArg arg;
    arg.val = value;
    return semctl(id, which, SETVAL, arg);
}

// Opens the set for `name`, creating it when asked; the id goes into *id.
int openSet(const TCHAR* name, S32 seed, bool create, S32 initial, int* id) {
    key_t key = VENG_NamedSetKey(name, seed);
    for (;;) {
        int found = semget(key, 0, 0700);
        if (found >= 0) {
            // Count this process as a user; undone by the kernel if it dies.
            if (semOp(found, {{kUsers, 1, SEM_UNDO}}) != 0) return VENG_SEMAPHORE_FAILURE;
            *id = found;
            return VENG_OK;
        }
        // Only a missing set may lead to creation; other errors, such as denied access, are final.
        if (errno != ENOENT || !create) return VENG_SEMAPHORE_FAILURE;
        // IPC_EXCL makes exactly one process the creator, and so the only one to set the starting
        // values.
        int made = semget(key, 3, IPC_CREAT | IPC_EXCL | 0700);
        if (made < 0) {
            if (errno == EEXIST) continue;  // another process made it meanwhile
            return VENG_SEMAPHORE_FAILURE;
        }
        // The gate is shut first and opened last, in the same atomic step that counts the creator
        // as a user. The gate's operation has no SEM_UNDO, since the gate must stay open after the
        // creator exits.
        if (setValue(made, kGate, 0) != 0 || setValue(made, kCount, initial) != 0 ||
            setValue(made, kUsers, 0) != 0 ||
            semOp(made, {{kUsers, 1, SEM_UNDO}, {kGate, 1, 0}}) != 0) {
            semctl(made, 0, IPC_RMID);
            return VENG_SEMAPHORE_FAILURE;
        }
        *id = made;
        return VENG_OK;
    }
}

// The initial count matters only if this call creates the set; an existing set keeps its current
// count.
int openNamed(VENG_SYNC* out, const TCHAR* name, S32 seed, bool create, S32 initial) {
    if (!out || !name || initial < 0) return VENG_BAD_ARGUMENT;
    *out = nullptr;
    int id = -1;
    int r = openSet(name, seed, create, initial, &id);
    if (r != VENG_OK) return r;
    auto* rec = static_cast<VENG_SyncRecord*>(calloc(1, sizeof(VENG_SyncRecord)));
    int* cell = static_cast<int*>(malloc(sizeof(int)));
    if (!rec || !cell) {
        free(rec);
        free(cell);
        // Gives back the use counted by openSet, as no handle will exist to close it later.
        semOp(id, {{kUsers, -1, SEM_UNDO | IPC_NOWAIT}});
        return VENG_NO_MEMORY;
    }
    *cell = id;
    rec->kind = VENG_SYNC_NAMED;
    rec->setId = cell;
    *out = rec;
    return VENG_OK;
}

int setWait(int id, bool block) {
    if (block) {
        // Count and gate are taken in one step, so a process sleeping on a zero count does not
        // hold the gate and a releaser can still pass through it.
        if (semOp(id, {{kCount, -1, SEM_UNDO}, {kGate, -1, SEM_UNDO}}) != 0) return -1;
        return semOp(id, {{kGate, 1, SEM_UNDO}});
    }
    if (semOp(id, {{kGate, -1, SEM_UNDO}}) != 0) return -1;
    // Only the count is tried without waiting; the gate before it may block briefly. A zero count
    // gives EAGAIN, which is saved because reopening the gate could overwrite errno.
    int r = semOp(id, {{kCount, -1, SEM_UNDO | IPC_NOWAIT}});
    int e = errno;
    if (semOp(id, {{kGate, 1, SEM_UNDO}}) != 0) return -1;
    errno = e;
    return r;
}

int setRelease(int id, S32* previous) {
    if (semOp(id, {{kGate, -1, SEM_UNDO}}) != 0) return -1;
    // Read while the gate is held, so no wait or release through these helpers can change the
    // count before it is raised below.
    if (previous) *previous = semctl(id, kCount, GETVAL);
    return semOp(id, {{kGate, 1, SEM_UNDO}, {kCount, 1, 0}});
}

// Drops this process's use of the set and removes it when nobody uses it.
int setClose(VENG_SyncRecord* rec) {
    int id = *rec->setId;
    if (semOp(id, {{kUsers, -1, SEM_UNDO | IPC_NOWAIT}}) != 0) return -1;
    free(rec->setId);
    rec->setId = nullptr;
    // An operation of 0 succeeds only when the value is zero. With two users the first close
    // leaves 1 and the set stays; the second leaves 0 and removes it.
    if (semOp(id, {{kUsers, 0, IPC_NOWAIT}}) == 0) return semctl(id, 0, IPC_RMID);
    return 0;
}

// The record is freed and the handle cleared even if closing reports a failure; only an unknown
// kind leaves both untouched.
int destroy(VENG_SYNC* h, int failure) {
    if (!h || !*h) return VENG_BAD_ARGUMENT;
    VENG_SyncRecord* rec = *h;
    int r = VENG_OK;
    if (rec->kind == VENG_SYNC_NAMED) {
        if (setClose(rec) != 0) r = failure;
    } else if (rec->kind == VENG_SYNC_IN_PROCESS) {
        if (rec->sem && sem_close(rec->sem) != 0) r = failure;
        if (rec->mutex) {
            if (pthread_mutex_destroy(rec->mutex) != 0) r = failure;
            free(rec->mutex);
        }
    } else {
        return failure;
    }
    // Already null after a successful setClose and for in-process objects; otherwise this releases
    // the cell.
    free(rec->setId);
    free(rec);
    *h = nullptr;
    return r;
}

}  // namespace

extern "C" {

// Processes meet only if they compute the same key, so any change here cuts them off from sets
// made with the old one. For seed 12345 and name "A", n = 7 gives 12345 * 128 + 65 = 1580225.
S32 VENG_NamedSetKey(const TCHAR* name, S32 seed) {
    if (!name) return 12345;
    for (int n = 7; n >= 1; --n) {
        U32 h = static_cast<U32>(seed);
        for (const TCHAR* p = name; *p; ++p) {
            // Bytes from 0x80 up count as negative: 0xE9 adds -23.
            S32 b = static_cast<signed char>(*p);
            U32 right = static_cast<U32>(static_cast<S32>(h) >> (32 - n));
            h = right + static_cast<U32>(b) + (h << n);
        }
        // Zero is IPC_PRIVATE, which never finds a shared set, so a smaller shift is tried
        // instead.
        if (h != 0) return static_cast<S32>(h);
    }
    return 12345;
}

int VENG_CreateSemaphore(VENG_SYNC* out, S32 initial) {
    if (!out || initial < 0) return VENG_BAD_ARGUMENT;
    *out = nullptr;
    auto* rec = static_cast<VENG_SyncRecord*>(calloc(1, sizeof(VENG_SyncRecord)));
    if (!rec) return VENG_SEMAPHORE_FAILURE;
    rec->sem = platform_internal::openAnonymousSemaphore(static_cast<unsigned>(initial));
    if (!rec->sem) {
        free(rec);
        return VENG_SEMAPHORE_FAILURE;
    }
    rec->kind = VENG_SYNC_IN_PROCESS;
    *out = rec;
    return VENG_OK;
}

int VENG_CreateMutex(VENG_SYNC* out) {
    if (!out) return VENG_BAD_ARGUMENT;
    *out = nullptr;
    auto* rec = static_cast<VENG_SyncRecord*>(calloc(1, sizeof(VENG_SyncRecord)));
    if (!rec) return VENG_MUTEX_FAILURE;
    rec->mutex = static_cast<pthread_mutex_t*>(malloc(sizeof(pthread_mutex_t)));
    if (!rec->mutex) {
        free(rec);
        return VENG_NO_MEMORY;
    }
    if (pthread_mutex_init(rec->mutex, nullptr) != 0) {
        free(rec->mutex);
        free(rec);
        return VENG_MUTEX_FAILURE;
    }
    rec->kind = VENG_SYNC_IN_PROCESS;
    *out = rec;
    return VENG_OK;
}

int VENG_CreateNamedSemaphore(VENG_SYNC* out, S32 initial, const TCHAR* name) {
    return openNamed(out, name, VENG_SEMAPHORE_SEED, true, initial);
}

int VENG_OpenNamedSemaphore(VENG_SYNC* out, const TCHAR* name) {
    return openNamed(out, name, VENG_SEMAPHORE_SEED, false, 0);
}

int VENG_CreateNamedMutex(VENG_SYNC* out, const TCHAR* name) {
    int r = openNamed(out, name, VENG_MUTEX_SEED, true, 1);
    return r == VENG_SEMAPHORE_FAILURE ? VENG_MUTEX_FAILURE : r;
}

int VENG_OpenNamedMutex(VENG_SYNC* out, const TCHAR* name) {
    // The count of 0 is unused, because nothing is created.
    int r = openNamed(out, name, VENG_MUTEX_SEED, false, 0);
    return r == VENG_SEMAPHORE_FAILURE ? VENG_MUTEX_FAILURE : r;
}

int VENG_WaitSemaphore(VENG_SYNC h, int block) {
    if (!h) return VENG_BAD_ARGUMENT;
    if (h->kind == VENG_SYNC_NAMED) {
        if (setWait(*h->setId, block) == 0) return VENG_OK;
        return errno == EAGAIN ? VENG_WOULD_BLOCK : VENG_SEMAPHORE_FAILURE;
    }
    if (h->kind != VENG_SYNC_IN_PROCESS || !h->sem) return VENG_SEMAPHORE_FAILURE;
    int r;
    if (block) {
        // A signal must not look like a failed wait, so sem_wait is repeated.
        while ((r = sem_wait(h->sem)) != 0 && errno == EINTR) {
        }
    } else {
        r = sem_trywait(h->sem);
    }
    if (r == 0) return VENG_OK;
    return errno == EAGAIN ? VENG_WOULD_BLOCK : VENG_SEMAPHORE_FAILURE;
}

int VENG_LockMutex(VENG_SYNC h, int block) {
    if (!h) return VENG_BAD_ARGUMENT;
    if (h->kind == VENG_SYNC_NAMED) {
        if (setWait(*h->setId, block) == 0) return VENG_OK;
        return errno == EAGAIN ? VENG_WOULD_BLOCK : VENG_MUTEX_FAILURE;
    }
    if (h->kind != VENG_SYNC_IN_PROCESS || !h->mutex) return VENG_MUTEX_FAILURE;
    // The pthread calls return their error code instead of setting errno, hence the test of r.
    int r = block ? pthread_mutex_lock(h->mutex) : pthread_mutex_trylock(h->mutex);
    if (r == 0) return VENG_OK;
    return r == EBUSY ? VENG_WOULD_BLOCK : VENG_MUTEX_FAILURE;
}

int VENG_ReleaseSemaphore(VENG_SYNC h, S32* previous) {
    if (!h) return VENG_BAD_ARGUMENT;
    if (h->kind == VENG_SYNC_NAMED)
        return setRelease(*h->setId, previous) == 0 ? VENG_OK : VENG_SEMAPHORE_FAILURE;
    if (h->kind != VENG_SYNC_IN_PROCESS || !h->sem) return VENG_SEMAPHORE_FAILURE;
    if (previous) {
        int v = 0;
        if (sem_getvalue(h->sem, &v) != 0) return VENG_SEMAPHORE_FAILURE;
        *previous = v;
    }
    return sem_post(h->sem) == 0 ? VENG_OK : VENG_SEMAPHORE_FAILURE;
}

int VENG_ReleaseMutex(VENG_SYNC h) {
    if (!h) return VENG_BAD_ARGUMENT;
    if (h->kind == VENG_SYNC_NAMED)
        return setRelease(*h->setId, nullptr) == 0 ? VENG_OK : VENG_MUTEX_FAILURE;
    if (h->kind != VENG_SYNC_IN_PROCESS || !h->mutex) return VENG_MUTEX_FAILURE;
    return pthread_mutex_unlock(h->mutex) == 0 ? VENG_OK : VENG_MUTEX_FAILURE;
}

int VENG_DestroySemaphore(VENG_SYNC* h) {
    return destroy(h, VENG_SEMAPHORE_FAILURE);
}

int VENG_DestroyMutex(VENG_SYNC* h) {
    return destroy(h, VENG_MUTEX_FAILURE);
}

U32 VENG_GetPID(void) {
    return static_cast<U32>(getpid());
}

// Identifies a thread within this process only; it is not the kernel's thread number.
unsigned long VENG_GetThreadID(void) {
    return static_cast<unsigned long>(pthread_self());
}

}  // extern "C"
