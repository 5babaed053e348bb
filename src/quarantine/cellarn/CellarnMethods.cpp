// The caller's side of the store interfaces: argument checks, one request to the
// worker, and the translation of its internal result.
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "foundation/core/UniqueFd.h"
#include "platform/FileAt.h"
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

// The trace line of a method's return, and that return.
HRESULT traced(const char* prefix, const void* self, HRESULT r) {
    traceReturn(prefix, self, r);
    return r;
}

CICellarn* fullStoreOf(void* self) {
    CICellarn* o = storeOf(self);
    return isFullStore(o) ? o : nullptr;
}

HRESULT run(CICellarn* o, CellarnRequest args) {
    args.object = o;
    return CellarnCodeToResult(cellarnRequest(args));
}

// The course of a method every store object offers: a save-only object hands the
// call to its inner full object through `forward`, a full one runs `args` on the
// worker. `ready` may refuse first (a closed bin, a source that cannot be opened).
template <class Forward, class Ready>
HRESULT onStore(void* self, CellarnRequest args, Forward&& forward, Ready&& ready) {
    CICellarn* o = storeOf(self);
    if (!o) return ZELMOR_E_INVALIDARG;
    if (isSaveOnly(o)) return forward(o->inner);
    HRESULT r = ready(o, args);
    return r == ZELMOR_S_OK ? run(o, args) : r;
}
template <class Forward>
HRESULT onStore(void* self, CellarnRequest args, Forward&& forward) {
    return onStore(self, args, forward, [](CICellarn*, CellarnRequest&) { return ZELMOR_S_OK; });
}

// The course of a method only full stores offer; `needsOpenBin` refuses a closed bin.
HRESULT onFullStore(void* self, CellarnRequest args, bool needsOpenBin = false) {
    CICellarn* o = fullStoreOf(self);
    if (!o) return ZELMOR_E_INVALIDARG;
    if (needsOpenBin && !o->open) return ZELMOR_TESK_ERROR_DB_OPERATION;
    return run(o, args);
}

HRESULT openBin(void* self, LPCOLESTR location, LPCOLESTR name) {
    const char* prefix = "CICellarn::OpenBin";
    if (KORLogLevel >= 2)
        KORLog(2, "%s: Call %p %s %s", prefix, self, quoted(location).c_str(),
               quoted(name).c_str());
    return traced(
        prefix, self,
        onStore(self, {.command = kCmdOpenBin, .location = location, .name = name},
                [&](ISafeSave* inner) { return inner->lpVtbl->OpenBin(inner, location, name); }));
}

HRESULT closeBin(void* self) {
    const char* prefix = "CICellarn::CloseBin";
    if (KORLogLevel >= 2) KORLog(2, "%s: Call %p", prefix, self);
    return traced(prefix, self, onStore(self, {.command = kCmdCloseBin}, [](ISafeSave* inner) {
                      return inner->lpVtbl->CloseBin(inner);
                  }));
}

// The source's folder is reached one name at a time, a link on the way followed
// only when root or the owner of where it leads owns it, and the source is opened
// in that folder without following a link and without blocking; only a regular
// file is taken. A folder that someone swaps for a link meanwhile cannot lend the
// store another file, and a FIFO or a device would stall or feed the store's one
// worker.
HRESULT openSource(LPCOLESTR directory, LPCOLESTR name, foundation::UniqueFd& fd) {
    if (!name) return ZELMOR_E_INVALIDARG;
    std::string path;
    std::string folder, last;
    try {
        path = directory ? directory : "";
        if (path.empty() || path.back() != '/') path += '/';
        path += name;
        size_t slash = path.rfind('/');
        folder = slash == 0 ? "/" : path.substr(0, slash);
        last = path.substr(slash + 1);
    } catch (const std::bad_alloc&) {
        return ZELMOR_E_OUTOFMEMORY;
    }
    foundation::UniqueFd at(zelmorOpenFolderAt(AT_FDCWD, folder.c_str(), O_PATH));
    if (!at || last.empty()) return ZELMOR_TESK_ERROR_COULD_NOT_OPEN;
    fd.reset(::openat(at.get(), last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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
    foundation::UniqueFd fd;  // closed once the worker is done with it
    const CellarnRequest args{.command = kCmdSaveFile,
                              .directory = directory ? directory : "",
                              .fileName = name,
                              .threatName = threat,
                              .savedTime = saved,
                              .recordIdOut = record_id};
    return traced(prefix, self,
                  onStore(
                      self, args,
                      [&](ISafeSave* inner) {
                          return inner->lpVtbl->SaveFileToBin(inner, directory, name, threat, saved,
                                                              record_id);
                      },
                      [&](CICellarn* o, CellarnRequest& request) {
                          if (!o->open) return ZELMOR_TESK_ERROR_DB_OPERATION;
                          HRESULT r = openSource(directory, name, fd);
                          request.fd = fd.get();
                          return r;
                      }));
}

HRESULT getItemEnumerator(void* self, S64 from, S64 to, U32 flag, LPCOLESTR threat,
                          LPCOLESTR directory, LPCOLESTR name, REFIID iid, void** out, U32* count) {
    const char* prefix = "CISafeRestore::GetItemEnumerator";
    if (KORLogLevel >= 2)
        KORLog(2, "%s: Call %p %lld %lld %d %s %s %s", prefix, self, static_cast<long long>(from),
               static_cast<long long>(to), static_cast<int>(flag), quoted(threat).c_str(),
               quoted(directory).c_str(), quoted(name).c_str());
    return traced(prefix, self,
                  onFullStore(self, {.command = kCmdListItems,
                                     .directory = directory,
                                     .fileName = name,
                                     .threatName = threat,
                                     .from = from,
                                     .to = to,
                                     .flag = flag,
                                     .iid = iid,
                                     .out = out,
                                     .count = count}));
}

HRESULT restoreItem(void* self, U32 reserved, S64 id, U32 remove_after) {
    const char* prefix = "CISafeRestore::RestoreItem";
    if (KORLogLevel >= 2)
        KORLog(2, "%s: Call %p %d %llX %d", prefix, self, static_cast<int>(reserved),
               static_cast<unsigned long long>(id), static_cast<int>(remove_after));
    return traced(
        prefix, self,
        onFullStore(self, {.command = kCmdRestoreItem, .recordId = id, .removeAfter = remove_after},
                    true));
}

HRESULT deleteItem(void* self, U32 reserved, S64 id) {
    const char* prefix = "CISafeRestore::DeleteItem";
    if (KORLogLevel >= 2)
        KORLog(2, "%s: Call %p %d %llX", prefix, self, static_cast<int>(reserved),
               static_cast<unsigned long long>(id));
    return traced(prefix, self, onFullStore(self, {.command = kCmdDeleteItem, .recordId = id}));
}

HRESULT createBin(void* self, LPCOLESTR location, LPCOLESTR name) {
    const char* prefix = "CISafeAdmin::CreateBin";
    if (KORLogLevel >= 2)
        KORLog(2, "%s: Call %p %s %s", prefix, self, quoted(location).c_str(),
               quoted(name).c_str());
    return traced(
        prefix, self,
        onFullStore(self, {.command = kCmdCreateBin, .location = location, .name = name}));
}

HRESULT getU32BinInfo(void* self, U32 which, U32* out) {
    const char* prefix = "CISafeAdmin::GetU32BinInfo";
    if (KORLogLevel >= 2)
        KORLog(2, "%s: Call %p %d %p -> %d", prefix, self, static_cast<int>(which),
               static_cast<void*>(out), out ? static_cast<int>(*out) : 0);
    return traced(prefix, self, fullStoreOf(self) && out ? ZELMOR_E_NOTIMPL : ZELMOR_E_INVALIDARG);
}

// The admin methods without arguments: traced, then one command.
HRESULT simpleAdmin(void* self, const char* prefix, U32 command) {
    if (KORLogLevel >= 2) KORLog(2, "%s: Call %p", prefix, self);
    return traced(prefix, self, onFullStore(self, {.command = command}));
}

HRESULT purgeBin(void* self) {
    return simpleAdmin(self, "CISafeAdmin::PurgeBin", kCmdPurgeBin);
}
HRESULT checkBinConsistency(void* self) {
    const char* prefix = "CISafeAdmin::CheckBinConsistency";
    if (KORLogLevel >= 2) KORLog(2, "%s: Call %p", prefix, self);
    return traced(prefix, self, fullStoreOf(self) ? ZELMOR_E_NOTIMPL : ZELMOR_E_INVALIDARG);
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
