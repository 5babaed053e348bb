#include "quarantine/cellarn/CellarnWorker.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

constexpr KLRESULT kPresetBeforeRequest = 0x8000FFFFu;
constexpr KLRESULT kPresetAfterRequest = KL_E_UNEXPECTED;
constexpr U32 kExitWaitMs = 1000;

// The request block: one request at a time goes from a caller to the worker, and
// its result comes back.
struct CellarnThreadData {
    std::mutex callers;  // held by the caller whose request is under way
    std::mutex mutex;    // guards everything below
    std::condition_variable requested;
    std::condition_variable finished;
    bool pending = false;  // a request waits for the worker
    bool done = false;     // the worker has run it
    CellarnRequest request;
    KLRESULT result = kPresetAfterRequest;
};

// Made once and never destroyed: a worker left running when the process exits
// (an object never released) still waits on it.
CellarnThreadData& threadData() {
    static auto* data = new CellarnThreadData;
    return *data;
}

// The worker and the count of full objects, changed together under one lock.
std::mutex g_Cellarn_Thread_Lock;
TESKplatThread g_hCellarn_Thread = nullptr;  // null: no worker
S32 g_Cellarn_Thread_RefCount = 0;
// Read by callers without the lock: a request with no worker to run it fails.
std::atomic<bool> g_workerRunning{false};

intptr_t klThreadFn(void*) {
    CellarnThreadData& d = threadData();
    std::unique_lock lock(d.mutex);
    for (;;) {
        d.requested.wait(lock, [&] { return d.pending; });
        d.pending = false;
        const CellarnRequest request = d.request;
        const bool exiting = request.command == kCmdExit;
        lock.unlock();
        const KLRESULT result = exiting ? KL_OK : cellarnRunCommand(request);
        lock.lock();
        d.result = result;
        d.done = true;
        d.finished.notify_all();
        if (exiting) return 0;
    }
}

// Caller holds g_Cellarn_Thread_Lock.
bool startWorker() {
    g_hCellarn_Thread = TESKplatCreateThread(klThreadFn, nullptr);
    g_workerRunning = g_hCellarn_Thread != nullptr;
    return g_workerRunning;
}

// Caller holds g_Cellarn_Thread_Lock.
void stopWorker() {
    CellarnRequest exit;
    exit.command = kCmdExit;
    cellarnRequest(exit);
    int status = TESKPLAT_WAIT_ERROR;
    if (!TESKplatWaitThread(&g_hCellarn_Thread, kExitWaitMs, &status) ||
        status != TESKPLAT_WAIT_DONE)
        TESKplatTerminateThread(&g_hCellarn_Thread);
    TESKplatCloseThread(&g_hCellarn_Thread);
    g_hCellarn_Thread = nullptr;
    g_workerRunning = false;
}

}  // namespace

bool cellarnWorkerAttach() {
    std::lock_guard lock(g_Cellarn_Thread_Lock);
    if (!g_hCellarn_Thread && !startWorker()) return false;
    ++g_Cellarn_Thread_RefCount;
    return true;
}

void cellarnWorkerDetach() {
    std::lock_guard lock(g_Cellarn_Thread_Lock);
    if (g_Cellarn_Thread_RefCount > 0) --g_Cellarn_Thread_RefCount;
    if (g_Cellarn_Thread_RefCount == 0 && g_hCellarn_Thread) stopWorker();
}

KLRESULT cellarnRequest(const CellarnRequest& args) {
    if (!g_workerRunning) return KL_E_REQUEST_FAILED;
    CellarnThreadData& d = threadData();
    std::lock_guard one(d.callers);
    std::unique_lock lock(d.mutex);
    d.request = args;
    d.result = kPresetBeforeRequest;
    d.done = false;
    d.pending = true;
    d.requested.notify_one();
    d.finished.wait(lock, [&] { return d.done; });
    const KLRESULT result = d.result;
    d.request = CellarnRequest{};
    d.result = kPresetAfterRequest;
    return result;
}
