/* Threads, manual-reset events, mutexes, semaphores and read-write locks of the
 * TESKplat family. Every call takes the address of the caller's handle variable
 * and answers 1 for success or 0 with the reason in errno (EINVAL for a null
 * address or handle). With a trace level of 4 or more each call writes its entry,
 * return and errno lines through the trace writer. */
#ifndef ZELMOR_PLATFORM_THREADS_H
#define ZELMOR_PLATFORM_THREADS_H

#include <stdint.h>

#include "platform/PlatTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Thread states */
#define TESKPLAT_THREAD_CREATED 0
#define TESKPLAT_THREAD_RUNNING 1
#define TESKPLAT_THREAD_FINISHED 2
#define TESKPLAT_THREAD_TERMINATED 3
#define TESKPLAT_THREAD_START_FAILED 4
#define TESKPLAT_THREAD_CLOSED 5

/* Exit status while a thread has not finished, and after termination or a failed start. */
#define TESKPLAT_STILL_ACTIVE 259
#define TESKPLAT_EXIT_TERMINATED 260

/* Wait outcomes written through the `out` argument of the waits. */
#define TESKPLAT_WAIT_ERROR 0
#define TESKPLAT_WAIT_DONE 1
#define TESKPLAT_WAIT_TIMEOUT 2

typedef intptr_t (*TESKplatThreadFn)(void* arg);

typedef struct TESKplatThreadRecord* TESKplatThread;
typedef struct TESKplatEventRecord* TESKplatEvent;
typedef struct TESKplatMutexRecord* TESKplatMutex;
typedef struct TESKplatSemaphoreRecord* TESKplatSemaphore;
typedef struct TESKplatRWLockRecord* TESKplatRWLOCK;

/* The mutex handle value that means "none". */
#define TESKPLAT_NO_MUTEX ((TESKplatMutex)(intptr_t)-1)

/* Threads */
TESKplatThread TESKplatCreateThread(TESKplatThreadFn fn, void* arg);
int TESKplatCheckThread(TESKplatThread* h);
int TESKplatGetThreadExitStatus(TESKplatThread* h, intptr_t* out);
int TESKplatWaitThread(TESKplatThread* h, U32 ms, int* out);
int TESKplatTerminateThread(TESKplatThread* h);
void TESKplatExitThread(intptr_t status);
int TESKplatCloseThread(TESKplatThread* h);

/* Unlocked counters: the caller holds whatever lock guards them. */
S32 TESKplatThreadsafeIncrement(S32* p);
S32 TESKplatThreadsafeDecrement(S32* p);
S32 ThreadsafeIncrement(S32* p);
S32 ThreadsafeDecrement(S32* p);

/* Events (manual reset) */
TESKplatEvent TESKplatCreateEvent(int flag);
int TESKplatSignalEvent(TESKplatEvent* h);
int TESKplatResetEvent(TESKplatEvent* h);
/* 1 for signalled or timed out (*out says which), 0 for any other error. */
int TESKplatWaitEvent(TESKplatEvent* h, U32 ms, int* out);
/* 0 with EINVAL for a bad or closed handle, like every other call. */
int TESKplatGetEventStatus(TESKplatEvent* h, int* out);
int TESKplatCloseEvent(TESKplatEvent* h);

/* Mutexes (unnamed only; pass a null name) */
TESKplatMutex TESKplatOpenMutex(const TCHAR* name);
int TESKplatRequestMutex(TESKplatMutex* h);
int TESKplatReleaseMutex(TESKplatMutex* h);
int TESKplatCloseMutex(TESKplatMutex* h);

/* Semaphores (anonymous only; pass a null name) */
TESKplatSemaphore TESKplatCreateSemaphore(U32 initial, const TCHAR* name);
int TESKplatPostSemaphore(TESKplatSemaphore* h);
/* ms 0 waits without limit; up to 2,000,000 ms polls every 10 ms. A time-out
 * answers 0 with errno ETIMEDOUT and *out TESKPLAT_WAIT_TIMEOUT. */
int TESKplatWaitSemaphore(TESKplatSemaphore* h, U32 ms, int* out);
/* 1 when the try ran (*out 1 taken, 0 not), 0 on a bad handle or other error. */
int TESKplatTrywaitSemaphore(TESKplatSemaphore* h, int* out);
int TESKplatCloseSemaphore(TESKplatSemaphore* h);

/* Read-write locks */
TESKplatRWLOCK TESKplatOpenRWLOCK(void);
int TESKplatRWLOCK_lock(TESKplatRWLOCK* h, int write);
int TESKplatRWLOCK_unlock(TESKplatRWLOCK* h);
int TESKplatCloseRWLOCK(TESKplatRWLOCK* h);
int TESKplatRegisterWithRWLOCK(TESKplatRWLOCK* h);
int TESKplatDeregisterCloseRWLOCK(TESKplatRWLOCK* h);
int TESKplatRWLOCK_isLocked(TESKplatRWLOCK* h);

/* Shared memory and processes: not offered on this layer. */
intptr_t TESKplatOpenSharedMemory(const TCHAR* name, U32 size);
void* TESKplatMapSharedMemory(intptr_t h);
void* TESKplatResizeSharedMemory(intptr_t h, U32 size);
void TESKplatReleaseSharedMemory(void* p);
void TESKplatCloseSharedMemory(intptr_t h);
U32 TESKplatGetProcessId(void);
int TESKplatIsActiveProcess(U32 pid);

#ifdef __cplusplus
}
#endif

#endif
