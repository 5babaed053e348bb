// The file-system walker: what each area is, what is entered, skipped or handed
// to the engine, and the protection against walking a directory twice.
#include "scanner/vesk/Walker.h"

#include <unistd.h>

#include <cstring>

#include "platform/Find.h"
#include "platform/Strings.h"
#include "scanner/Areas.h"
#include "scanner/Backtrack.h"
#include "scanner/Exclusions.h"
#include "scanner/ExitCodes.h"
#include "scanner/FileDetails.h"
#include "scanner/Messages.h"
#include "scanner/Termination.h"
#include "scanner/VeskInfo.h"
#include "scanner/vesk/Actions.h"
#include "scanner/vesk/Notify.h"
#include "scanner/vesk/Say.h"

namespace scanner {

namespace {

// Some file systems report a link size of 0, and a link may change between the
// lstat and the read: the buffer grows until the text fits, up to a bound.
constexpr size_t kMaxLinkText = 64 * 1024;

void preWalkInitialise(VeskInfo*) {}
void postWalkFinalise(VeskInfo*) {}

int cannotOpen(const VeskOptions& options, ScanRun& run, const char* path) {
    if (!options.ignoreCouldNotOpen) ++run.errors;
    say(options, 1, stdout, kRecordErrorWarning, "\"failed to open\",\"" + q(path) + "\"\n",
        fmt(vskMsg[kMsgCouldNotOpen], q(path).c_str()));
    return 1;
}

void clearPerFile(FileScan& file) {
    file.disinfectPending = false;
    file.pendingResult.reset();
    file.infectedState = kNotInfected;
    file.fileReported = false;
    file.isMailbox = false;
    file.objectName.clear();
    file.linkPath.clear();
    file.linkTarget.clear();
    file.suspiciousSeen = file.threatSeen = false;
}

bool linkInfo(const char* path, FindData* record, struct stat* out) {
    if (record) return zelmorGetLinkInfoFromFindData(record, out) == 0;
    return zelmorGetLinkInfo(path, out) == 0;
}

// One file: scanned, acted on, and scanned again while it keeps being disinfected.
// Returns the last outcome; `stopped` is set when the run must end.
int scanLoop(VeskInfo* ctx, const char* path, const struct stat& info, FindData* record, int top,
             bool& stopped, bool& disinfected) {
    U32 passes = 0;
    bool firstPass = true;
    int outcome = kOutcomeClean;
    for (;;) {
        ctx->file.topLevelFile = top != 0;
        // The file itself, or the target of the link it was reached through.
        std::string target;
        const char* scanned = path;
        // The walker's record describes the entry on the first pass; a later pass
        // looks again, as the disinfection may have changed what the path names.
        struct stat own;
        const struct stat* li = nullptr;
        if (ctx->options.scanRealFileIfSymlink)
            li = firstPass && record ? &record->link
                                     : (zelmorGetLinkInfo(path, &own) == 0 ? &own : nullptr);
        if (li && (S_ISLNK(li->st_mode) || isMacAlias(path))) {
            bool ok;
            if (S_ISLNK(li->st_mode)) {
                ok = zelmorReadLink(path, target);
            } else {
                char* resolved = nullptr;
                ok = macFilePathFromAlias(path, &resolved) >= 0 && resolved;
                if (ok) target = resolved;
                free(resolved);
            }
            if (!ok) {
                cannotOpen(ctx->options, ctx->run, path);
                return -1;
            }
            ctx->file.linkTargetText = target;
            if (target[0] != '/') {
                const char* slash = strrchr(path, '/');
                if (slash)
                    target = std::string(path, static_cast<size_t>(slash - path) + 1) + target;
            }
            ctx->file.linkPath = path;
            ctx->file.linkTarget = target;
            scanned = target.c_str();
        } else if (!firstPass) {
            ctx->file.linkPath.clear();
            ctx->file.linkTarget.clear();
        }
        if (!ctx->file.linkPath.empty())
            ctx->file.objectName = ctx->file.linkPath;
        else
            ctx->file.objectName = scanned;
        ctx->file.suspiciousSeen = ctx->file.threatSeen = false;
        ctx->file.fileReported = false;
        ctx->file.infectedState = kNotInfected;
        ITESK4* e = ctx->engine.get();
        IEnum* results = nullptr;
        const GUID* iid = ctx->options.multiComponent ? &ZELMOR_IID_ENUM_VESKRESULTS2
                                                      : &ZELMOR_IID_ENUM_VESKRESULTS;
        // A file the first callback would skip by its name alone is not handed
        // to the engine at all: the answer is the same, without the engine's
        // per-call set-up.
        HRESULT r = ZELMOR_S_OK;
        // Without a link the shown location is the path itself: no copy is made.
        const bool shownAsIs = ctx->file.linkPath.empty() || ctx->file.linkTarget.empty();
        if (passesNameTest(ctx->options, ctx->file, scanned,
                           shownAsIs ? scanned : shownLocation(ctx->file, scanned).c_str())) {
            ctx->file.knownPath = scanned;
            ctx->file.knownDevice = static_cast<U64>(info.st_dev);
            ctx->file.knownInode = static_cast<U64>(info.st_ino);
            r = e->lpVtbl->ScanFile(e, scanned, iid, reinterpret_cast<void**>(&results));
            ctx->file.knownPath.clear();
        }
        bool infectedAfterScan = ctx->file.infectedState != kNotInfected;
        ctx->run.lastEngineResult = r;
        outcome = postScanActions(ctx, scanned, &info, &results);
        if (ctx->file.fileReported) ++ctx->run.filesSwept;
        if (firstPass && (r == ZELMOR_TESK_S_VIRUS_FOUND || infectedAfterScan) &&
            ctx->file.infectedState != kPuaOnly)
            ++ctx->run.infectedFiles;
        if (results) results->lpVtbl->Release(results);
        clearPerFile(ctx->file);
        ctx->file.topLevelFile = false;
        if (outcome == kOutcomeDisinfected) {
            setExitCode(ctx->run, kExitThreatsDealtWith);
            disinfected = true;
        } else if (outcome == kOutcomeInfected || outcome == kOutcomeDealtWith) {
            setExitCode(ctx->run, kExitThreatsLeft);
        }
        ctx->file.rescanPass = true;
        firstPass = false;
        if (zelmorShouldWeStop() || isUnrecoverable(ctx->run.lastEngineResult)) {
            stopped = true;
            break;
        }
        if (outcome == kOutcomeDisinfected) ++passes;
        if (outcome == kOutcomeDisinfected && passes > ctx->options.maxInfectedObjects) {
            say(ctx->options, 1, stdout, kRecordCleanup,
                "\"disinfection\",\"too many attempts\",\"" + q(path) + "\"\n",
                fmt(vskMsg[kMsgTooManyDisinfections], q(path).c_str()));
            break;
        }
        if (outcome != kOutcomeDisinfected) break;
    }
    ctx->file.rescanPass = false;
    return outcome;
}

// Asked where the walk reaches a device it has not met: an area's root, a mount
// point, the target of a link.
bool onSpecialFileSystem(ScanRun& run, const char* path, U64 device) {
    auto [known, added] = run.specialDevices.try_emplace(device, false);
    if (added) known->second = zelmorIsSpecial(path) != 0;
    return known->second;
}

bool restoreTimes(const VeskOptions& options, int action) {
    return action == kAtimeRestore || (action == kAtimeFollowOption && options.resetAtime);
}

}  // namespace

bool zelmorReadLink(const char* path, std::string& out) {
    struct stat st {};
    size_t size = 64;
    if (lstat(path, &st) == 0 && st.st_size > 0) size = static_cast<size_t>(st.st_size) + 1;
    while (size <= kMaxLinkText) {
        std::string buf(size, '\0');
        ssize_t n = readlink(path, buf.data(), size);
        if (n < 0) return false;
        if (static_cast<size_t>(n) < size) {
            out.assign(buf.data(), static_cast<size_t>(n));
            return !out.empty();
        }
        size *= 2;
    }
    return false;
}

int veskArea(VeskInfo* ctx, const ScanArea* area, prioList* list, int top, FindData* record) {
    if (!ctx || !area) return 0;
    switch (area->kind) {
        case AREA_PATH:
        case AREA_WILDCARD: {
            preWalkInitialise(ctx);
            int r = veskFileTypeArea(ctx, area->path.c_str(), list, top, record,
                                     area->kind == AREA_WILDCARD ? area->pattern.c_str() : nullptr,
                                     kAtimeFollowOption);
            postWalkFinalise(ctx);
            return r;
        }
        default:
            // Sector and registry areas: no option makes them and this engine has
            // no sector scan.
            return 0;
    }
}

int veskFileTypeArea(VeskInfo* ctx, const char* path, prioList* list, int top, FindData* record,
                     const char* pattern, int action) {
    if (!path || !*path) return 0;
    ctx->file.linkTargetText.clear();
    // The path stays put while this call runs: a directory's entries are walked
    // with a record of their own.
    const char* p = path;
    struct stat li;  // filled before every use below
    if (!top) {
        if (!linkInfo(p, record, &li)) return cannotOpen(ctx->options, ctx->run, p);
        if ((S_ISLNK(li.st_mode) || isMacAlias(p)) && !ctx->options.followSymlinks) return 0;
        if (S_ISDIR(li.st_mode) && (isThisSpecial(ctx->options, ctx->file, p) ||
                                    isThisExcluded(ctx->options, ctx->file, p)))
            return 0;
    }
    struct stat info;
    bool have = record ? zelmorGetFileInfoFromFindData(record, &info) == 0
                       : zelmorGetFileInfo(p, &info) == 0;
    if (!have) return cannotOpen(ctx->options, ctx->run, p);
    const U64 device = static_cast<U64>(info.st_dev);
    if (top) ctx->run.startDevice = device;
    // proc, sysfs and their kin, wherever they are mounted and however they are
    // reached, named on the command line too: their files are made up on reading, some
    // without end (pagemap), and proc's links lead back into the whole tree. Below an
    // area's root the device changes only at mount points and through links.
    if (ctx->options.skipSpecial && (top || device != ctx->run.startDevice) &&
        onSpecialFileSystem(ctx->run, p, device))
        return 0;
    ctx->file.fileDetailsKnown = true;
    if (ctx->options.showFileDetails) zelmorStoreFileDetails(&ctx->file.scanDetails, p, &info);
    if (!top && S_ISDIR(info.st_mode) && device != ctx->run.startDevice) {
        if (ctx->options.stayOnFilesystem) return 0;
        if (ctx->options.stayOnMachine && zelmorIsRemote(p)) return 0;
    }
    int result = 0;
    if (S_ISDIR(info.st_mode)) {
        if (isThisExcluded(ctx->options, ctx->file, p)) return 0;
        if (!top && !ctx->options.recursive) return 0;
        int dirAction = getThisResetAtimeAction(ctx->options, p, action);
        // Wildcard areas are protected too: two links to their own directory
        // would otherwise make the walk grow without end.
        if (ctx->options.backtrackProtection && list &&
            backtrackInsert(list, device, static_cast<U64>(info.st_ino)) == AVL_PRESENT)
            return 0;
        // Whoever owns a link the walk goes through decides, with the owner of
        // each file below, whether actions may change that file.
        const bool viaLink = (top ? zelmorGetLinkInfo(p, &li) == 0 : true) && S_ISLNK(li.st_mode);
        if (viaLink) ctx->file.linkOwners.push_back(li.st_uid);
        FindData data{};
        FindHandle* h = zelmorFindFirst(p, &data);
        if (h) {
            // The first entry is loaded already; an unopenable directory comes back
            // as one entry with the error flag and the reason in the record.
            int got = 1;
            while (got != 0) {
                if (h->error)
                    cannotOpen(ctx->options, ctx->run, data.path ? data.path : p);
                else if (data.path)
                    veskFileTypeArea(ctx, data.path, list, 0, &data, pattern, dirAction);
                if (zelmorShouldWeStop() || isUnrecoverable(ctx->run.lastEngineResult)) {
                    result = 1;
                    break;
                }
                got = zelmorFindNext(h, &data);
            }
            zelmorFindClose(h, &data);
        }
        if (viaLink) ctx->file.linkOwners.pop_back();
        if (restoreTimes(ctx->options, dirAction)) zelmorRstAccTime(p, &info);
    } else if (S_ISREG(info.st_mode)) {
        ctx->file.areaPattern = pattern ? pattern : "";
        ctx->file.executableBit = (info.st_mode & 0111);
        int fileAction = getThisResetAtimeAction(ctx->options, p, action);
        bool stopped = false, disinfected = false;
        int outcome = scanLoop(ctx, p, info, record, top, stopped, disinfected);
        if (outcome < 0) result = 1;
        if (stopped) result = 1;
        // A file whose content the engine changed keeps its new times.
        struct stat now;
        if (outcome >= 0 && !disinfected && restoreTimes(ctx->options, fileAction) &&
            zelmorGetFileInfo(p, &now) == 0 && now.st_ino == info.st_ino)
            zelmorRstAccTime(p, &info);
        ctx->file.areaPattern.clear();
        ctx->file.executableBit = false;
    }
    ctx->file.fileDetailsKnown = false;
    ctx->file.linkTargetText.clear();
    return result;
}

}  // namespace scanner
