#include "quarantine/cellarn/CellarnWorker.h"

#include <sched.h>

#include <atomic>

#include "platform/TraceLog.h"

namespace {

constexpr KLRESULT kPresetBeforeRequest = 0x8000FFFFu;
constexpr KLRESULT kPresetAfterRequest = KL_E_UNEXPECTED;
constexpr U32 kExitWaitMs = 1000;

CellarnThreadData g_Cellarn_ThreadData = {};
TESKplatThread g_hCellarn_Thread = nullptr;  // null: no worker
S32 g_Cellarn_Thread_RefCount = 0;
std::atomic<int> g_Cellarn_Thread_SpinLock{0};

class SpinLock {
  public:
    SpinLock() {
        int expected = 0;
        while (!g_Cellarn_Thread_SpinLock.compare_exchange_weak(expected, 1)) {
            expected = 0;
            sched_yield();
        }
    }
    ~SpinLock() { g_Cellarn_Thread_SpinLock.store(0); }
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;
};

void clearArguments(CellarnThreadData& d) {
    d.command = kCmdNone;
    d.object = nullptr;
    d.location = d.name = d.directory = d.fileName = d.threatName = nullptr;
    d.savedTime = 0;
    d.recordIdOut = nullptr;
    d.recordId = 0;
    d.removeAfter = 0;
    d.from = d.to = 0;
    d.flag = 0;
    d.iid = nullptr;
    d.out = nullptr;
    d.count = nullptr;
    d.fd = -1;
    d.result = kPresetAfterRequest;
}

intptr_t klThreadFn(void* arg) {
    auto* d = static_cast<CellarnThreadData*>(arg);
    for (;;) {
        int status = TESKPLAT_WAIT_ERROR;
        if (!TESKplatWaitEvent(&d->request, 0, &status)) return 1;
        TESKplatResetEvent(&d->request);
        if (status != TESKPLAT_WAIT_DONE) continue;
        const bool exiting = d->command == kCmdExit;
        d->result = exiting ? KL_OK : cellarnRunCommand(*d);
        TESKplatSignalEvent(&d->done);
        if (exiting) return 0;
    }
}

void closeSyncObjects(CellarnThreadData& d) {
    if (d.mutex && d.mutex != TESKPLAT_NO_MUTEX) TESKplatCloseMutex(&d.mutex);
    d.mutex = TESKPLAT_NO_MUTEX;
    if (d.request) TESKplatCloseEvent(&d.request);
    if (d.done) TESKplatCloseEvent(&d.done);
    d.request = d.done = nullptr;
}

// Caller holds the spin lock.
bool startWorker() {
    CellarnThreadData& d = g_Cellarn_ThreadData;
    d.mutex = TESKplatOpenMutex(nullptr);
    d.request = TESKplatCreateEvent(0);
    d.done = TESKplatCreateEvent(0);
    if (d.mutex && d.mutex != TESKPLAT_NO_MUTEX && d.request && d.done) {
        clearArguments(d);
        g_hCellarn_Thread = TESKplatCreateThread(klThreadFn, &d);
        if (g_hCellarn_Thread) return true;
    }
    closeSyncObjects(d);
    return false;
}

// Caller holds the spin lock.
void stopWorker() {
    CellarnThreadData exit = {};
    exit.command = kCmdExit;
    cellarnRequest(exit);
    int status = TESKPLAT_WAIT_ERROR;
    if (!TESKplatWaitThread(&g_hCellarn_Thread, kExitWaitMs, &status) ||
        status != TESKPLAT_WAIT_DONE)
        TESKplatTerminateThread(&g_hCellarn_Thread);
    TESKplatCloseThread(&g_hCellarn_Thread);
    g_hCellarn_Thread = nullptr;
    closeSyncObjects(g_Cellarn_ThreadData);
}

}  // namespace

bool cellarnWorkerAttach() {
    SpinLock lock;
    if (!g_hCellarn_Thread && !startWorker()) return false;
    ++g_Cellarn_Thread_RefCount;
    return true;
}

void cellarnWorkerDetach() {
    SpinLock lock;
    if (g_Cellarn_Thread_RefCount > 0) --g_Cellarn_Thread_RefCount;
    if (g_Cellarn_Thread_RefCount == 0 && g_hCellarn_Thread) stopWorker();
}

KLRESULT cellarnRequest(const CellarnThreadData& args) {
    CellarnThreadData& d = g_Cellarn_ThreadData;
    if (!TESKplatRequestMutex(&d.mutex)) return KL_E_REQUEST_FAILED;
    d.command = args.command;
    d.object = args.object;
    d.location = args.location;
    d.name = args.name;
    d.directory = args.directory;
    d.fileName = args.fileName;
    d.threatName = args.threatName;
    d.savedTime = args.savedTime;
    d.recordIdOut = args.recordIdOut;
    d.recordId = args.recordId;
    d.removeAfter = args.removeAfter;
    d.from = args.from;
    d.to = args.to;
    d.flag = args.flag;
    d.iid = args.iid;
    d.out = args.out;
    d.count = args.count;
    d.fd = args.fd;
    d.result = kPresetBeforeRequest;

    KLRESULT result = KL_E_REQUEST_FAILED;
    int status = TESKPLAT_WAIT_ERROR;
    if (TESKplatSignalEvent(&d.request) && TESKplatWaitEvent(&d.done, 0, &status) &&
        status == TESKPLAT_WAIT_DONE && TESKplatResetEvent(&d.done))
        result = d.result;
    clearArguments(d);
    if (!TESKplatReleaseMutex(&d.mutex)) result = KL_E_REQUEST_FAILED;
    return result;
}
