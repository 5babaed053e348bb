// The caller's side of the store interfaces: argument checks, one request to the
// worker, and the translation of its internal result.
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "foundation/core/UniqueFd.h"
#include "platform/TraceLog.h"
#include "quarantine/cellarn/CellarnWorker.h"

namespace {

// A text argument as the trace shows it: quoted, or NULL.
std::string quoted(const char* s) {
    return s ? std::string("\"") + s + "\"" : std::string("NULL");
}

void traceReturn(const char* prefix, const void* self, HRESULT r) {
    if (KORLogLevel >= 2) KORLog(2, "%s: return %p %X", prefix, self, static_cast<unsigned>(r));
}

HRESULT run(CICellarn* o, CellarnThreadData args) {
    args.object = o;
    return CellarnCodeToResult(cellarnRequest(args));
}

CICellarn* fullStoreOf(void* self) {
    CICellarn* o = storeOf(self);
    return isFullStore(o) ? o : nullptr;
}

HRESULT openBin(void* self, LPCOLESTR location, LPCOLESTR name) {
    const char* prefix = "CICellarn::OpenBin";
    if (KORLogLevel >= 2)
        KORLog(2, "%s: Call %p %s %s", prefix, self, quoted(location).c_str(),
               quoted(name).c_str());
    CICellarn* o = storeOf(self);
    HRESULT r;
    if (!o) {
        r = ZELMOR_E_INVALIDARG;
    } else if (isSaveOnly(o)) {
        r = o->inner->lpVtbl->OpenBin(o->inner, location, name);
    } else {
        CellarnThreadData args{};
        args.command = kCmdOpenBin;
        args.location = location;
        args.name = name;
        r = run(o, args);
    }
    traceReturn(prefix, self, r);
    return r;
}

HRESULT closeBin(void* self) {
    const char* prefix = "CICellarn::CloseBin";
    if (KORLogLevel >= 2) KORLog(2, "%s: Call %p", prefix, self);
    CICellarn* o = storeOf(self);
    HRESULT r;
    if (!o) {
        r = ZELMOR_E_INVALIDARG;
    } else if (isSaveOnly(o)) {
        r = o->inner->lpVtbl->CloseBin(o->inner);
    } else {
        CellarnThreadData args{};
        args.command = kCmdCloseBin;
        r = run(o, args);
    }
    traceReturn(prefix, self, r);
    return r;
}

// The source is opened without following a link at its last component and without
// blocking, and only a regular file is taken: a FIFO or a device would stall or
// feed the store's one worker.
HRESULT openSource(LPCOLESTR directory, LPCOLESTR name, foundation::UniqueFd& fd) {
    if (!name) return ZELMOR_E_INVALIDARG;
    std::string path;
    try {
        path = directory ? directory : "";
        if (path.empty() || path.back() != '/') path += '/';
        path += name;
    } catch (const std::bad_alloc&) {
        return ZELMOR_E_OUTOFMEMORY;
    }
    fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return ZELMOR_TESK_ERROR_COULD_NOT_OPEN;
    return ZELMOR_S_OK;
}

HRESULT saveFileToBin(void* self, LPCOLESTR directory, LPCOLESTR name, LPCOLESTR threat,
                      ZELMOR_TIME_T saved, S64* record_id) {
    const char* prefix = "CISafeSave::SaveFileToBin";
    if (KORLogLevel >= 2)
        KORLog(2, "%s: Call %p %s %s %s %lld %p -> %lld", prefix, self, quoted(directory).c_str(),
               quoted(name).c_str(), quoted(threat).c_str(), static_cast<long long>(saved),
               static_cast<void*>(record_id), record_id ? static_cast<long long>(*record_id) : 0LL);
    CICellarn* o = storeOf(self);
    HRESULT r;
    if (!o) {
        r = ZELMOR_E_INVALIDARG;
    } else if (isSaveOnly(o)) {
        r = o->inner->lpVtbl->SaveFileToBin(o->inner, directory, name, threat, saved, record_id);
    } else if (!o->open) {
        r = ZELMOR_TESK_ERROR_DB_OPERATION;
    } else {
        foundation::UniqueFd fd;
        r = openSource(directory, name, fd);
        if (r == ZELMOR_S_OK) {
            CellarnThreadData args{};
            args.command = kCmdSaveFile;
            args.directory = directory ? directory : "";
            args.fileName = name;
            args.threatName = threat;
            args.savedTime = saved;
            args.recordIdOut = record_id;
            args.fd = fd.get();
            r = run(o, args);
        }
    }
    traceReturn(prefix, self, r);
    return r;
}

HRESULT getItemEnumerator(void* self, S64 from, S64 to, U32 flag, LPCOLESTR threat,
                          LPCOLESTR directory, LPCOLESTR name, REFIID iid, void** out, U32* count) {
    const char* prefix = "CISafeRestore::GetItemEnumerator";
    if (KORLogLevel >= 2)
        KORLog(2, "%s: Call %p %lld %lld %d %s %s %s", prefix, self, static_cast<long long>(from),
               static_cast<long long>(to), static_cast<int>(flag), quoted(threat).c_str(),
               quoted(directory).c_str(), quoted(name).c_str());
    CICellarn* o = fullStoreOf(self);
    HRESULT r;
    if (!o) {
        r = ZELMOR_E_INVALIDARG;
    } else {
        CellarnThreadData args{};
        args.command = kCmdListItems;
        args.from = from;
        args.to = to;
        args.flag = flag;
        args.threatName = threat;
        args.directory = directory;
        args.fileName = name;
        args.iid = iid;
        args.out = out;
        args.count = count;
        r = run(o, args);
    }
    traceReturn(prefix, self, r);
    return r;
}

HRESULT restoreItem(void* self, U32 reserved, S64 id, U32 remove_after) {
    const char* prefix = "CISafeRestore::RestoreItem";
    if (KORLogLevel >= 2)
        KORLog(2, "%s: Call %p %d %llX %d", prefix, self, static_cast<int>(reserved),
               static_cast<unsigned long long>(id), static_cast<int>(remove_after));
    CICellarn* o = fullStoreOf(self);
    HRESULT r;
    if (!o) {
        r = ZELMOR_E_INVALIDARG;
    } else if (!o->open) {
        r = ZELMOR_TESK_ERROR_DB_OPERATION;
    } else {
        CellarnThreadData args{};
        args.command = kCmdRestoreItem;
        args.recordId = id;
        args.removeAfter = remove_after;
        r = run(o, args);
    }
    traceReturn(prefix, self, r);
    return r;
}

HRESULT deleteItem(void* self, U32 reserved, S64 id) {
    const char* prefix = "CISafeRestore::DeleteItem";
    if (KORLogLevel >= 2)
        KORLog(2, "%s: Call %p %d %llX", prefix, self, static_cast<int>(reserved),
               static_cast<unsigned long long>(id));
    CICellarn* o = fullStoreOf(self);
    HRESULT r;
    if (!o) {
        r = ZELMOR_E_INVALIDARG;
    } else {
        CellarnThreadData args{};
        args.command = kCmdDeleteItem;
        args.recordId = id;
        r = run(o, args);
    }
    traceReturn(prefix, self, r);
    return r;
}

HRESULT createBin(void* self, LPCOLESTR location, LPCOLESTR name) {
    const char* prefix = "CISafeAdmin::CreateBin";
    if (KORLogLevel >= 2)
        KORLog(2, "%s: Call %p %s %s", prefix, self, quoted(location).c_str(),
               quoted(name).c_str());
    CICellarn* o = fullStoreOf(self);
    HRESULT r;
    if (!o) {
        r = ZELMOR_E_INVALIDARG;
    } else {
        CellarnThreadData args{};
        args.command = kCmdCreateBin;
        args.location = location;
        args.name = name;
        r = run(o, args);
    }
    traceReturn(prefix, self, r);
    return r;
}

HRESULT getU32BinInfo(void* self, U32 which, U32* out) {
    const char* prefix = "CISafeAdmin::GetU32BinInfo";
    if (KORLogLevel >= 2)
        KORLog(2, "%s: Call %p %d %p -> %d", prefix, self, static_cast<int>(which),
               static_cast<void*>(out), out ? static_cast<int>(*out) : 0);
    HRESULT r = fullStoreOf(self) && out ? ZELMOR_E_NOTIMPL : ZELMOR_E_INVALIDARG;
    traceReturn(prefix, self, r);
    return r;
}

HRESULT simpleAdmin(void* self, const char* prefix, U32 command) {
    if (KORLogLevel >= 2) KORLog(2, "%s: Call %p", prefix, self);
    CICellarn* o = fullStoreOf(self);
    HRESULT r;
    if (!o) {
        r = ZELMOR_E_INVALIDARG;
    } else if (command == kCmdNone) {
        r = ZELMOR_E_NOTIMPL;
    } else {
        CellarnThreadData args{};
        args.command = command;
        r = run(o, args);
    }
    traceReturn(prefix, self, r);
    return r;
}

HRESULT purgeBin(void* self) {
    return simpleAdmin(self, "CISafeAdmin::PurgeBin", kCmdPurgeBin);
}
HRESULT checkBinConsistency(void* self) {
    return simpleAdmin(self, "CISafeAdmin::CheckBinConsistency", kCmdNone);
}
HRESULT deleteBin(void* self) {
    return simpleAdmin(self, "CISafeAdmin::DeleteBin", kCmdDeleteBin);
}

}  // namespace

const ISafeSaveVtbl CISafeSaveVtbl_Instance = {QI_Common, AddRef_Common, Release_Common,
                                               openBin,   closeBin,      saveFileToBin};

const ISafeRestoreVtbl CISafeRestoreVtbl_Instance = {QI_Common,   AddRef_Common, Release_Common,
                                                     openBin,     closeBin,      getItemEnumerator,
                                                     restoreItem, deleteItem};

const ISafeAdminVtbl CISafeAdminVtbl_Instance = {
    QI_Common,     AddRef_Common, Release_Common,      openBin,  closeBin, createBin,
    getU32BinInfo, purgeBin,      checkBinConsistency, deleteBin};
