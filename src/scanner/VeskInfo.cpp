/*
 * Builds and tears down the scanner's context record, and does the work that needs the record and
 * the engine together. The record starts with no engine; once one is set, the virus-data paths can
 * be read from it and its options switched. Option changes go to the engine first and then to the
 * extension lists. Descriptors of scanned files gather in the run and are closed in batches, the
 * last one when the record is deleted.
 */
#include "scanner/VeskInfo.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/Find.h"
#include "scanner/Areas.h"
#include "scanner/Backtrack.h"
#include "scanner/ComRef.h"
#include "scanner/Exclusions.h"
#include "scanner/ExtensionLists.h"
#include "scanner/FileDetails.h"

namespace scanner {

int sanityCheckPlatSettings() {
    return 0;
}

VeskInfo* initialiseVeskInfo() {
    auto* ctx = new (std::nothrow) VeskInfo;
    if (!ctx) return nullptr;
    ctx->options.quarantineOwner = zelmorInitialiseOSContext();
    ctx->file.scanDetails = zelmorInitialiseOSScanContext();
    ctx->options.stdoutIsTerminal = zelmorIsATerminal(stdout);
    ctx->run.startTime = time(nullptr);
    if (const char* l = zelmorGetLocale()) ctx->options.locale = l;
    return ctx;
}

void destroyVeskInfo(VeskInfo* ctx) {
    if (!ctx) return;
    // The order the record's parts go in: lists first, the engine before the log.
    VeskOptions& o = ctx->options;
    destroyExtensionLists(o);
    destroyAreaList(o);
    destroyExclusionList(o);
    prioListDestroy(&o.specialIds.list);
    destroyUserExclusionNameList(o);
    prioListDestroy(&o.excludedIds.list);
    destroyResetAtimeNameList(o);
    prioListDestroy(&o.resetAtimeIds.list);
    prioListDestroy(&o.keepAtimeIds.list);
    ctx->file.pendingResult.reset();
    ctx->descriptorScan.reset();
    ctx->engine.reset();
    ctx->options.logFile.reset();
    ctx->dataFileEnum.reset();
    delete ctx;
}

// Stops at the first failure; lists made before it stay in the options for destroyVeskInfo to
// free.
int initialiseContextLists(VeskOptions& options) {
    if (!initialiseAreaList(options)) return kAreaListFailed;
    if (!initialiseExclusionList(options)) return kExclusionPathsFailed;
    if (!initialiseUserExclusionNameList(options)) return kExclusionNamesFailed;
    if (!initialiseResetAtimeNameList(options)) return kAtimeNamesFailed;
    return kListsMade;
}

// The old enumerator and paths are cleared first, so a failure leaves no stale path behind. A
// finished walk returns the result of CheckVirusData, even when no main data file turned up.
HRESULT getVirusDataInfo(VeskInfo* ctx) {
    if (!ctx) return 1;
    ctx->dataFileEnum.reset();
    ctx->virusDataPath.clear();
    ctx->dataDirectory.clear();
    ITESK4* e = ctx->engine.get();
    if (!e) return ZELMOR_E_UNEXPECTED;
    HRESULT r = e->lpVtbl->CheckVirusData(e);
    if (r < 0) return r;
    IEnum* raw = nullptr;
    HRESULT v =
        e->lpVtbl->GetVersionInfo(e, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                                  &ZELMOR_IID_ENUM_IDEDETAILS, reinterpret_cast<void**>(&raw));
    if (v < 0) {
        if (raw) raw->lpVtbl->Release(raw);
        return v;
    }
    ctx->dataFileEnum.reset(raw);
    if (!raw) return r;
    raw->lpVtbl->Reset(raw);
    for (;;) {
        void* item = nullptr;
        U32 got = 0;
        HRESULT n = raw->lpVtbl->Next(raw, 1, &item, &got);
        if (n < 0) return n;
        if (got != 1 || !item) return r;
        ComRef<IIdeDetails> entry(static_cast<IIdeDetails*>(item));
        char name[301];
        U32 state = 0;
        SYSTEMTIME date{};
        S32 type = 0;
        // An entry that cannot be read or has no name ends the walk without an error, leaving both
        // paths empty.
        if (entry->lpVtbl->GetName(entry.get(), sizeof name, name, nullptr) < 0 ||
            entry->lpVtbl->GetState(entry.get(), &state) < 0 ||
            entry->lpVtbl->GetDate(entry.get(), &date) < 0 ||
            entry->lpVtbl->GetType(entry.get(), &type) < 0 || !name[0])
            return r;
        if (type != ZELMOR_TYPE_MAIN_VIRUS_DATA) continue;
        ctx->virusDataPath = name;
        const char* slash = strrchr(name, '/');
        // The slash is kept: "/a/b/main" has its last slash at offset 4, so 5 characters give
        // "/a/b/". A name without a slash leaves the directory empty.
        if (slash) ctx->dataDirectory.assign(name, static_cast<size_t>(slash - name) + 1);
        return r;
    }
}

HRESULT toggleTESKOption(VeskInfo* ctx, const char* name, U32 type, U32 value) {
    if (!ctx || !name || type != ZELMOR_TYPE_U32 || !ctx->engine) return ZELMOR_E_INVALIDARG;
    ITESK4* e = ctx->engine.get();
    if (strcmp(name, "NamespaceSupport") == 0) {
        std::string v = std::to_string(value);
        return e->lpVtbl->SetConfigValue(e, name, type, v.c_str());
    }
    HRESULT r = e->lpVtbl->SetConfigValue(e, name, type, value ? "1" : "0");
    // The lists change only after the engine has taken the option; a refused or unapplied one
    // returns here with them untouched.
    if (r < 0 || r == ZELMOR_TESK_S_NOT_APPLIED) return r;
    int ok = value ? addTESKExtensionToList(ctx->options, name)
                   : removeTESKExtensionFromList(ctx->options, name);
    return ok ? 0 : ZELMOR_E_UNEXPECTED;
}

ScanRun::~ScanRun() {
    closeScannedFiles(*this);
}

// Sorting brings neighbouring numbers together: 7, 5, 9, 6 becomes 5, 6, 7, 9, closed as the range
// 5 to 7 and then 9 alone. Each descriptor must be listed once, since a duplicate would be closed
// twice. The list ends empty, so a second call does nothing.
void closeScannedFiles(ScanRun& run) {
    std::vector<int>& fds = run.scannedFiles;
    std::sort(fds.begin(), fds.end());
    for (size_t i = 0; i < fds.size();) {
        size_t j = i;
        while (j + 1 < fds.size() && fds[j + 1] == fds[j] + 1) ++j;
        // Both ends of close_range are inclusive. If the call fails, as on a kernel without it,
        // the same numbers are closed one by one.
        if (j == i ||
            close_range(static_cast<unsigned>(fds[i]), static_cast<unsigned>(fds[j]), 0) != 0)
            for (size_t k = i; k <= j; ++k) close(fds[k]);
        i = j + 1;
    }
    fds.clear();
}

}  // namespace scanner
