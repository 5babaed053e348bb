// Shared inside the platform layer only: the mutex record, untraced mutex calls for
// the trace log itself (a traced call there would write into the log it guards),
// and the level-4 trace helpers of the synchronisation calls.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "platform/Threads.h"
#include "platform/TraceLog.h"

struct TESKplatMutexRecord {
    int named;
    pthread_mutex_t mutex;
};

namespace platform_internal {

TESKplatMutex openMutexUntraced();
int lockMutexUntraced(TESKplatMutex m);
int unlockMutexUntraced(TESKplatMutex m);
int closeMutexUntraced(TESKplatMutex* m);

// now + ms on the calendar clock; false when the clock cannot be read.
bool makeDeadline(U32 ms, timespec* deadline);

// Whether a file system of statfs type `magic` (and, for FUSE, mount type
// `type` such as "fuse.sshfs") keeps its data on another machine.
bool isRemoteFileSystem(long magic, const std::string& type);
// Whether a file system of statfs type `magic` is one the kernel makes up (proc,
// sysfs, cgroup, ...).
bool isSpecialFileSystem(long magic);

// A POSIX semaphore private to this process (its name is unlinked at once).
sem_t* openAnonymousSemaphore(unsigned initial);

inline unsigned long threadId() {
    return static_cast<unsigned long>(pthread_self());
}

inline bool tracing() {
    return KORLogLevel >= 4;
}

// Writes a trace line without disturbing errno, which the caller still reports.
template <typename... A>
void trace(const char* format, A... args) {
    if (!tracing()) return;
    int saved = errno;
    KORLogFn(4, format, threadId(), args...);
    errno = saved;
}

// The return line, and the errno line after a failure; gives `result` back.
inline int traceReturn(const char* name, int result) {
    if (tracing()) {
        int saved = errno;
        KORLogFn(4, "[%lX]%s: return %d", threadId(), name, result);
        if (!result) KORLogFn(4, "[%lX]%s: errno %d", threadId(), name, saved);
        errno = saved;
    }
    return result;
}

inline int fail(const char* name, int error) {
    errno = error;
    return traceReturn(name, 0);
}

}  // namespace platform_internal
