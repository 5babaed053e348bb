/*
 * Creates and frees the scanner's context record and holds the helpers that work on it.
 * initialiseVeskInfo makes the record, initialiseContextLists adds its lists, and destroyVeskInfo
 * takes everything down. getVirusDataInfo and toggleTESKOption talk to the engine held in the
 * record and return an error while there is none. The remaining functions keep the exit code, open
 * and close the log, match options and wildcards, and convert dates.
 */
#include "scanner/Context.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/FileWrappers.h"
#include "platform/Find.h"
#include "platform/Strings.h"
#include "scanner/Areas.h"
#include "scanner/Exclusions.h"
#include "scanner/FileDetails.h"

namespace scanner {

int sanityCheckPlatSettings() {
    return 0;
}

VeskInfo* initialiseVeskInfo() {
    auto* ctx = new (std::nothrow) VeskInfo;
    if (!ctx) return nullptr;
    ctx->quarantineOwner = zelmorInitialiseOSContext();
    ctx->scanDetails = zelmorInitialiseOSScanContext();
    // Either OS context failing makes the whole record useless, so callers get a complete record
    // or null.
    if (!ctx->quarantineOwner || !ctx->scanDetails) {
        delete ctx;
        return nullptr;
    }
    ctx->stdoutIsTerminal = zelmorIsATerminal(stdout) ? 1 : 0;
    ctx->startTime = time(nullptr);
    if (const char* l = zelmorGetLocale()) ctx->locale = l;
    return ctx;
}

void destroyVeskInfo(VeskInfo* ctx) {
    if (!ctx) return;
    // The order the record's parts go in: lists first, the engine before the log.
    destroyExtensionLists(ctx);
    destroyAreaList(ctx);
    destroyExclusionList(ctx);
    prioListDestroy(&ctx->specialIds.list);
    destroyUserExclusionNameList(ctx);
    prioListDestroy(&ctx->excludedIds.list);
    destroyResetAtimeNameList(ctx);
    prioListDestroy(&ctx->resetAtimeIds.list);
    prioListDestroy(&ctx->keepAtimeIds.list);
    ctx->pendingResult.reset();
    ctx->engine.reset();
    ctx->logFile.reset();
    ctx->dataFileEnum.reset();
    delete ctx;
}

// Stops at the first failure, with a different code for each list. Lists made before that stay in
// the context for destroyVeskInfo.
int initialiseContextLists(VeskInfo* ctx) {
    if (!initialiseAreaList(ctx)) return 1;
    if (!initialiseExclusionList(ctx)) return 2;
    if (!initialiseUserExclusionNameList(ctx)) return 42;
    if (!initialiseResetAtimeNameList(ctx)) return 43;
    return 0;
}

HRESULT getVirusDataInfo(VeskInfo* ctx) {
    if (!ctx) return 1;
    // Old results are cleared before anything can fail, so an error never leaves the previous
    // paths behind.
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
    // The record now owns the enumerator; raw is only borrowed for the walk below. A null one is
    // no error: the paths stay empty and the check's result is returned.
    ctx->dataFileEnum.reset(raw);
    if (!raw) return r;
    raw->lpVtbl->Reset(raw);
    for (;;) {
        void* item = nullptr;
        U32 got = 0;
        HRESULT n = raw->lpVtbl->Next(raw, 1, &item, &got);
        if (n < 0) return n;
        if (got != 1 || !item) return r;
        // Takes over the item's reference, so it is released at the end of each pass, including
        // the early returns.
        ComRef<IIdeDetails> entry(static_cast<IIdeDetails*>(item));
        char name[301];
        U32 state = 0;
        SYSTEMTIME date{};
        S32 type = 0;
        if (entry->lpVtbl->GetName(entry.get(), sizeof name, name, nullptr) < 0 ||
            entry->lpVtbl->GetState(entry.get(), &state) < 0 ||
            entry->lpVtbl->GetDate(entry.get(), &date) < 0 ||
            entry->lpVtbl->GetType(entry.get(), &type) < 0 || !name[0])
            return r;
        if (type != ZELMOR_TYPE_MAIN_VIRUS_DATA) continue;
        ctx->virusDataPath = name;
        const char* slash = strrchr(name, '/');
        // The directory keeps its final slash: "/opt/data/main.dat" gives "/opt/data/". A name
        // without a slash leaves it empty.
        if (slash) ctx->dataDirectory.assign(name, static_cast<size_t>(slash - name) + 1);
        return r;
    }
}

HRESULT toggleTESKOption(VeskInfo* ctx, const char* name, U32 type, U32 value) {
    if (!ctx || !name || type != ZELMOR_TYPE_U32 || !ctx->engine) return ZELMOR_E_INVALIDARG;
    ITESK4* e = ctx->engine.get();
    // This option takes a number, so the value is passed as it is and not entered in the extension
    // list. For other names any non-zero value is sent as "1".
    if (strcmp(name, "NamespaceSupport") == 0) {
        std::string v = std::to_string(value);
        return e->lpVtbl->SetConfigValue(e, name, type, v.c_str());
    }
    HRESULT r = e->lpVtbl->SetConfigValue(e, name, type, value ? "1" : "0");
    // The extension list must mirror what the engine accepted, so it is left alone when the call
    // failed or the option was not applied.
    if (r < 0 || r == ZELMOR_TESK_S_NOT_APPLIED) return r;
    int ok = value ? addTESKExtensionToList(ctx, name) : removeTESKExtensionFromList(ctx, name);
    return ok ? 0 : ZELMOR_E_UNEXPECTED;
}

void setExitCode(VeskInfo* ctx, U32 code) {
    // The whole number is compared, so the high byte weighs most: after 0x0203, a code of 0x01FF
    // changes nothing.
    if (ctx && code > ctx->exitCode) ctx->exitCode = code;
}

int getExitCode(const VeskInfo* ctx) {
    if (!ctx) return 255;
    // With 0x0203 stored, the extended scheme returns 3 and the standard one 2.
    return ctx->extendedExitCodes ? static_cast<int>(ctx->exitCode & 0xFF)
                                  : static_cast<int>((ctx->exitCode >> 8) & 0xFF);
}

FILE* setUpLogFile(const char* path) {
    if (!path || !*path) return nullptr;
    return VENG_fopen(path, "w");
}

void shutDownLogFile(FILE* stream) {
    if (stream) fclose(stream);
}

int isItThisOption(const char* argument, const char* option, int prefixMode, const char** rest) {
    if (rest) *rest = nullptr;
    if ((prefixMode != 0 && prefixMode != 1) || !argument || !option) return 0;
    char* a = stringUpperDuplicate(argument);
    char* o = stringUpperDuplicate(option);
    int match = 0;
    if (a && o) {
        if (prefixMode == 0) {
            match = strcmp(a, o) == 0;
        } else {
            size_t n = strlen(o);
            match = strncmp(a, o, n) == 0;
            // rest points into the caller's argument, not the upper-case copy, so the text keeps
            // its case: "-Log=Ab" with option "-log=" gives "Ab".
            if (match && rest) *rest = argument + n;
        }
    }
    // Both copies are freed on every path. If one could not be made, the answer is no match.
    free(a);
    free(o);
    return match;
}

namespace {

bool same(const char* a, const char* b) {
    return zelmorUcaseCmpChar(a, b) == 0;
}

// The name from `n` against the pattern from `p`; one byte at a time.
int matchFrom(const char* n, const char* p) {
    for (;;) {
        // Up to the first '*' there is no choice to make, so one mismatch settles the answer.
        if (*p == '*') break;
        if (!*p) return *n == 0;
        if (*p == '?') {
            if (!*n) return 0;
        } else if (!*n || !same(n, p)) {
            return 0;
        }
        ++n;
        ++p;
    }
    // A run of "*" and "?": each "?" takes one character.
    while (*p == '*' || *p == '?') {
        if (*p == '?') {
            if (!*n) return 0;
            ++n;
        }
        ++p;
    }
    // Nothing follows the run, so the '*' takes the rest of the name, slashes included.
    if (!*p) return 1;
    // Here p is at a plain character. Each place where it occurs is tried in turn: for "a.b.txt"
    // and "*.txt", the first dot fails on "b" and the second succeeds.
    for (; *n; ++n)
        if (same(n, p) && matchFrom(n + 1, p + 1)) return 1;
    return 0;
}

}  // namespace

int matchWildcard(const char* name, const char* pattern) {
    if (!name || !pattern) return 0;
    return matchFrom(name, pattern);
}

void TESKTIMEtotm(const SYSTEMTIME* date, struct tm* out) {
    if (!date || !out) return;
    time_t now = time(nullptr);
    // Fills the whole structure first, so members the platform adds beyond those set below are not
    // left undefined.
    localtime_r(&now, out);
    out->tm_sec = date->wSecond;
    out->tm_min = date->wMinute;
    out->tm_hour = date->wHour;
    out->tm_mday = date->wDay;
    out->tm_wday = date->wDayOfWeek;
    // struct tm counts months from 0 and years from 1900, so March 2024 becomes 2 and 124.
    out->tm_mon = date->wMonth - 1;
    out->tm_year = date->wYear - 1900;
    // The day of the year is not worked out, so callers cannot rely on it.
    out->tm_yday = 0;
    out->tm_isdst = 0;
}

}  // namespace scanner
