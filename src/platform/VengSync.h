/* Semaphores and mutexes of the VENG_ family: in-process objects, or named ones
 * shared between processes as System V semaphore sets found by a hash of the name.
 * Results are platform codes, not HRESULTs. */
#ifndef ZELMOR_PLATFORM_VENGSYNC_H
#define ZELMOR_PLATFORM_VENGSYNC_H

#include <stdint.h>

#include "platform/PlatTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VENG_OK 0
#define VENG_NO_MEMORY 8
#define VENG_BAD_ARGUMENT 13
#define VENG_MUTEX_FAILURE 121
#define VENG_SEMAPHORE_FAILURE 122
#define VENG_WOULD_BLOCK 123

#define VENG_SYNC_IN_PROCESS 0
#define VENG_SYNC_NAMED 1

#define VENG_SEMAPHORE_SEED 12345
#define VENG_MUTEX_SEED 54321

typedef struct VENG_SyncRecord* VENG_SYNC;

int VENG_CreateSemaphore(VENG_SYNC* out, S32 initial);
int VENG_CreateMutex(VENG_SYNC* out);
int VENG_CreateNamedSemaphore(VENG_SYNC* out, S32 initial, const TCHAR* name);
int VENG_OpenNamedSemaphore(VENG_SYNC* out, const TCHAR* name);
int VENG_CreateNamedMutex(VENG_SYNC* out, const TCHAR* name);
int VENG_OpenNamedMutex(VENG_SYNC* out, const TCHAR* name);
int VENG_WaitSemaphore(VENG_SYNC h, int block);
int VENG_LockMutex(VENG_SYNC h, int block);
int VENG_ReleaseSemaphore(VENG_SYNC h, S32* previous);
int VENG_ReleaseMutex(VENG_SYNC h);
int VENG_DestroySemaphore(VENG_SYNC* h);
int VENG_DestroyMutex(VENG_SYNC* h);

/* The System V key of a named set. */
S32 VENG_NamedSetKey(const TCHAR* name, S32 seed);

U32 VENG_GetPID(void);
unsigned long VENG_GetThreadID(void);

#ifdef __cplusplus
}
#endif

#endif
