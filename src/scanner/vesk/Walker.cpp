// The file-system walker: what each area is, what is entered, skipped or handed
// to the engine, and the protection against walking a directory twice.
//
// Below an area's root the walk holds each folder open and reaches every entry as
// a name in it: a folder is entered with openat and O_NOFOLLOW (a link only when
// links are followed and the link's owner may lead there), a file is opened the
// same way and what its descriptor says is what counts. Whoever can change the tree
// meanwhile can at most make the walk skip or report an entry; it cannot send it
// somewhere else, and the path is never looked up again, whatever its length.
#include "scanner/vesk/Walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "foundation/core/UniqueFd.h"
#include "platform/FileAt.h"
#include "platform/Find.h"
#include "platform/Strings.h"
#include "scanner/Areas.h"
#include "scanner/Backtrack.h"
#include "scanner/Exclusions.h"
#include "scanner/ExitCodes.h"
#include "scanner/FileDetails.h"
#include "scanner/Messages.h"
#include "scanner/Output.h"
#include "scanner/Termination.h"
#include "scanner/VeskInfo.h"
#include "scanner/vesk/Actions.h"
#include "scanner/vesk/Notify.h"
#include "scanner/vesk/Say.h"

namespace scanner {

namespace {

using foundation::UniqueFd;

// A file is opened here for the engine, which reads that descriptor only once its
// own fstat says it is a regular file; never a link, and never waiting on a FIFO.
// A file reached through a link is first held as a place (O_PATH), so that
// nothing the link's owner may not lead to is opened at all. An engine without
// the descriptor entry opens the held place again through /proc.
constexpr int kOpenFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kHoldFileFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr int kOpenFolderFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
constexpr const char* kDescriptorNames = "/proc/self/fd/";
constexpr size_t kScannedFilesBatch = 64;

void preWalkInitialise(VeskInfo*) {}
void postWalkFinalise(VeskInfo*) {}

int cannotOpen(const VeskOptions& options, ScanRun& run, const std::string& path) {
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
    file.scannedFd = file.folderFd = file.linkFolderFd = -1;
    file.linkName.clear();
    file.folderName.clear();
    file.engineName.clear();
    file.scannedPath.clear();
}

std::string join(const std::string& dir, const char* name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Whether this process can name its descriptors at all (/proc mounted).
bool haveDescriptorNames() {
    static const bool have = access(kDescriptorNames, X_OK) == 0;
    return have;
}

std::string descriptorName(int fd) {
    return kDescriptorNames + std::to_string(fd);
}

// The engine's disinfection and its clean-up pass open the file again by the name
// they were given, refusing a link there: those runs name the file in its held
// folder. Every other run names the open file itself.
bool engineNeedsFolderName(const VeskOptions& options) {
    return options.disinfect || options.multiComponent;
}

// A file about to be scanned: found from its held folder, its own descriptor
// examined. The folder and name are where actions on it will look.
struct OpenedFile {
    UniqueFd fd;
    struct stat info {};
    UniqueFd ownFolder;  // held here when the file lies where a link led
    int folder = -1;
    std::string name;
};

enum OpenResult { kOpened, kNotRegular, kUnopenable };

// `parent`/`name` is the entry; through a link (when `link` is set) the file is
// the link's target, reached from the link's own text.
OpenResult openFile(int parent, const char* name, bool viaLink, bool top, bool open,
                    OpenedFile& out) {
    if (!viaLink) {
        out.fd.reset(openat(parent, name, open ? kOpenFileFlags : kHoldFileFlags));
        out.folder = parent;
        out.name = name;
        // What the descriptor is, is asked only when an action needs it.
        return out.fd ? kOpened : (errno == ELOOP ? kNotRegular : kUnopenable);
    } else {
        // The link itself, held, so that its owner and its text are of one link.
        UniqueFd link(openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat ls {};
        if (!link || fstat(link.get(), &ls) != 0) return kUnopenable;
        if (!S_ISLNK(ls.st_mode)) return kNotRegular;
        char* text = zelmorReadLinkAt(link.get(), "");
        if (!text) return kUnopenable;
        std::string t = text;
        free(text);
        size_t cut = t.rfind('/');
        if (cut == std::string::npos) {
            out.folder = parent;
            out.name = t;
        } else {
            out.ownFolder.reset(
                zelmorOpenFolderAt(parent, cut == 0 ? "/" : t.substr(0, cut).c_str(), O_PATH));
            out.folder = out.ownFolder.get();
            out.name = t.substr(cut + 1);
        }
        if (out.folder < 0 || out.name.empty()) return kUnopenable;
        out.fd.reset(openat(out.folder, out.name.c_str(), kHoldFileFlags));
        if (out.fd && fstat(out.fd.get(), &out.info) == 0 && !top &&
            !zelmorLinkMayBeFollowed(&ls, &out.info))
            return kNotRegular;
    }
    if (!out.fd) return errno == ELOOP ? kNotRegular : kUnopenable;
    if (fstat(out.fd.get(), &out.info) != 0) return kUnopenable;
    if (!S_ISREG(out.info.st_mode)) return kNotRegular;
    if (!open) return kOpened;
    // Only now opened, from the same folder, and only when it is still the file held.
    UniqueFd file(openat(out.folder, out.name.c_str(), kOpenFileFlags));
    struct stat now {};
    if (!file || fstat(file.get(), &now) != 0) return kUnopenable;
    if (now.st_dev != out.info.st_dev || now.st_ino != out.info.st_ino) return kNotRegular;
    out.fd = std::move(file);
    return kOpened;
}

// The engine reports an unreadable file through its callbacks; a file the walk
// could not open itself is reported the same way, so that what is printed and
// counted does not depend on who met the error.
void reportUnopenable(VeskInfo* ctx, const std::string& scanned) {
    const FileScan& f = ctx->file;
    if (!f.rescanPass) reportProgress(ctx->options, ctx->run, ctx->file, scanned.c_str());
    std::string shown = ctx->options.useDeviceName && !f.fileDetailsKnown && !f.objectName.empty()
                            ? f.objectName
                            : shownLocation(f, scanned);
    translateTESKcodeToMessage(ctx->options, ctx->run, ZELMOR_TESK_E_COULD_NOT_OPEN, shown.c_str());
}

// The engine keeps threats it found under the name it was given; for the clean-up
// pass that name must still reach the folder, so the folder stays open.
// The walk's own folders are kept when their walk ends; one opened for a link's
// target is kept from here.
void holdFolderForCleanup(VeskInfo* ctx, OpenedFile& file, const std::string& path) {
    const FileScan& f = ctx->file;
    if (!ctx->options.multiComponent || f.folderFd < 0 || !(f.threatSeen || f.suspiciousSeen))
        return;
    if (ctx->run.heldFolderNames.count(f.folderFd)) return;
    size_t slash = path.rfind('/');
    ctx->run.heldFolderNames[f.folderFd] =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (file.ownFolder.get() == f.folderFd)
        ctx->run.heldFolders.push_back(std::move(file.ownFolder));
}

// One file: scanned, acted on, and scanned again while it keeps being disinfected.
// Returns the last outcome (-1: the file could not be examined); `stopped` is set
// when the run must end.
int scanLoop(VeskInfo* ctx, int parent, const char* name, const std::string& path,
             const struct stat& entry, int top, bool& stopped, bool& disinfected) {
    U32 passes = 0;
    bool firstPass = true;
    int outcome = kOutcomeClean;
    for (;;) {
        ctx->file.topLevelFile = top != 0;
        // The entry as the walk met it on the first pass; a later pass looks again,
        // as the disinfection may have changed what the name is.
        struct stat own;
        const struct stat* li = &entry;
        if (!firstPass) {
            if (fstatat(parent, name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
                cannotOpen(ctx->options, ctx->run, path);
                return -1;
            }
            li = &own;
        }
        const bool isLink = S_ISLNK(li->st_mode);
        std::string target;
        const std::string* scanned = &path;
        if (isLink && ctx->options.scanRealFileIfSymlink) {
            char* text = zelmorReadLinkAt(parent, name);
            if (!text) {
                cannotOpen(ctx->options, ctx->run, path);
                return -1;
            }
            ctx->file.linkTargetText = text;
            free(text);
            target = ctx->file.linkTargetText;
            if (target[0] != '/') {
                size_t slash = path.rfind('/');
                if (slash != std::string::npos) target = path.substr(0, slash + 1) + target;
            }
            ctx->file.linkPath = path;
            ctx->file.linkTarget = target;
            scanned = &target;
        } else if (!firstPass) {
            ctx->file.linkPath.clear();
            ctx->file.linkTarget.clear();
        }
        ctx->file.objectName = ctx->file.linkPath.empty() ? *scanned : ctx->file.linkPath;
        ctx->file.suspiciousSeen = ctx->file.threatSeen = false;
        ctx->file.fileReported = false;
        ctx->file.infectedState = kNotInfected;
        ITESK4* e = ctx->engine.get();
        IEnum* results = nullptr;
        const GUID* iid = ctx->options.multiComponent ? &ZELMOR_IID_ENUM_VESKRESULTS2
                                                      : &ZELMOR_IID_ENUM_VESKRESULTS;
        // A file the first callback would skip by its name alone is neither opened
        // nor handed to the engine: the answer is the same, without either cost.
        HRESULT r = ZELMOR_S_OK;
        OpenedFile file;
        const bool shownAsIs = ctx->file.linkPath.empty() || ctx->file.linkTarget.empty();
        if (passesNameTest(
                ctx->options, ctx->file, scanned->c_str(),
                shownAsIs ? scanned->c_str() : shownLocation(ctx->file, *scanned).c_str())) {
            ITeskDescriptorScan* ds = ctx->descriptorScan.get();
            OpenResult o = openFile(parent, name, isLink, top != 0, ds != nullptr, file);
            if (o == kUnopenable) {
                reportUnopenable(ctx, *scanned);
                r = ZELMOR_TESK_E_COULD_NOT_OPEN;
            } else if (o == kOpened) {
                FileScan& f = ctx->file;
                f.scannedFd = file.fd.get();
                f.scannedInfo = file.info;
                // A link scanned as the path itself is acted on as that path: a
                // link, which no action changes.
                const bool asPath = isLink && !ctx->options.scanRealFileIfSymlink;
                f.folderFd = asPath ? -1 : file.folder;
                f.folderName = file.name;
                if (isLink && !asPath) {
                    f.linkFolderFd = parent;
                    f.linkName = name;
                    f.linkOwners.push_back(li->st_uid);
                }
                f.scannedPath = *scanned;
                if (ds)
                    f.engineName.clear();  // the engine is told the path itself
                else if (!haveDescriptorNames())
                    f.engineName = *scanned;
                else if (engineNeedsFolderName(ctx->options) && f.folderFd >= 0)
                    f.engineName = descriptorName(f.folderFd) + "/" + file.name;
                else
                    f.engineName = descriptorName(file.fd.get());
                f.knownPath = *scanned;
                const struct stat& id = isLink ? file.info : *li;
                f.knownDevice = static_cast<U64>(id.st_dev);
                f.knownInode = static_cast<U64>(id.st_ino);
                // Given the open file and its held folder, the engine reads and
                // changes only that file, and keeps the folder itself for as long
                // as a detection there may be acted on.
                if (ds)
                    r = ds->lpVtbl->ScanDescriptor(ds, file.fd.get(), f.folderFd,
                                                   f.folderFd >= 0 ? f.folderName.c_str() : nullptr,
                                                   scanned->c_str(), iid,
                                                   reinterpret_cast<void**>(&results));
                else
                    r = e->lpVtbl->ScanFile(e, f.engineName.c_str(), iid,
                                            reinterpret_cast<void**>(&results));
                f.knownPath.clear();
                if (!ds) holdFolderForCleanup(ctx, file, *scanned);
            }
        }
        bool infectedAfterScan = ctx->file.infectedState != kNotInfected;
        ctx->run.lastEngineResult = r;
        outcome = postScanActions(ctx, scanned->c_str(), &results);
        if (ctx->file.linkFolderFd >= 0) ctx->file.linkOwners.pop_back();
        if (ctx->file.fileReported) ++ctx->run.filesSwept;
        if (firstPass && (r == ZELMOR_TESK_S_VIRUS_FOUND || infectedAfterScan) &&
            ctx->file.infectedState != kPuaOnly)
            ++ctx->run.infectedFiles;
        if (results) results->lpVtbl->Release(results);
        clearPerFile(ctx->file);
        // Closed with the next few dozen: a call per file saved.
        if (file.fd) {
            ctx->run.scannedFiles.push_back(file.fd.release());
            if (ctx->run.scannedFiles.size() >= kScannedFilesBatch) closeScannedFiles(ctx->run);
        }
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
// point, the target of a link. `fd` is open on the entry.
bool onSpecialFileSystem(ScanRun& run, int fd, U64 device) {
    auto [known, added] = run.specialDevices.try_emplace(device, false);
    if (added) known->second = zelmorIsSpecialFd(fd) != 0;
    return known->second;
}

bool restoreTimes(const VeskOptions& options, int action) {
    return action == kAtimeRestore || (action == kAtimeFollowOption && options.resetAtime);
}

// The checks made by path (special, excluded, access-time names) are told which
// file the path is, so that an exact name is matched by identity without a look-up.
struct KnownAs {
    FileScan& file;
    KnownAs(FileScan& f, const std::string& path, const struct stat& st) : file(f) {
        file.knownPath = path;
        file.knownDevice = static_cast<U64>(st.st_dev);
        file.knownInode = static_cast<U64>(st.st_ino);
    }
    ~KnownAs() { file.knownPath.clear(); }
};

int walkEntry(VeskInfo* ctx, int parent, const char* name, const std::string& path, prioList* list,
              int top, const char* pattern, int action, const struct stat* linkInfo);

// The entries of a held folder, each reached as a name in it.
int walkFolder(VeskInfo* ctx, UniqueFd folder, const std::string& path, const struct stat& info,
               prioList* list, const char* pattern, int dirAction) {
    // The listing reads through a descriptor of its own: `folder` stays open past
    // it when the engine keeps threats found here under the folder's descriptor.
    const int at = folder.get();
    DIR* d = fdopendir(fcntl(at, F_DUPFD_CLOEXEC, 0));
    if (!d) return cannotOpen(ctx->options, ctx->run, path);
    const VeskOptions& o = ctx->options;
    // A regular file's own record is needed before its scan only for what these
    // options ask of it; otherwise the listing's type and inode stand in for it
    // (its device being the folder's), and a file the name test skips costs no
    // call at all.
    const bool listingWillDo = !o.showFileDetails && !o.examineXBit && !o.resetAtime &&
                               !o.resetAtimeNamesGiven && !o.exclusionsGiven && !o.renameInfected &&
                               !o.moveInfected;
    int result = 0;
    while (struct dirent* entry = readdir(d)) {
        const char* n = entry->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        std::string child = join(path, n);
        struct stat li;
        if (listingWillDo && entry->d_type == DT_REG) {
            li = info;
            li.st_mode = S_IFREG;
            li.st_ino = entry->d_ino;
            walkEntry(ctx, at, n, child, list, 0, pattern, dirAction, &li);
        } else if (fstatat(at, n, &li, AT_SYMLINK_NOFOLLOW) != 0) {
            cannotOpen(ctx->options, ctx->run, child);
        } else if (!S_ISREG(li.st_mode) ||
                   !backtrackContains(&ctx->run.producedFiles.list, static_cast<U64>(li.st_dev),
                                      static_cast<U64>(li.st_ino))) {
            // A file the run renamed or moved here is not met a second time.
            walkEntry(ctx, at, n, child, list, 0, pattern, dirAction, &li);
        }
        if (zelmorShouldWeStop() || isUnrecoverable(ctx->run.lastEngineResult)) {
            result = 1;
            break;
        }
    }
    if (restoreTimes(ctx->options, dirAction)) zelmorRstAccTimeFd(at, &info);
    closedir(d);
    if (ctx->run.heldFolderNames.count(at)) ctx->run.heldFolders.push_back(std::move(folder));
    return result;
}

int walkEntry(VeskInfo* ctx, int parent, const char* name, const std::string& path, prioList* list,
              int top, const char* pattern, int action, const struct stat* linkInfo) {
    VeskOptions& options = ctx->options;
    ctx->file.linkTargetText.clear();
    struct stat li;
    if (linkInfo)
        li = *linkInfo;
    else if (fstatat(parent, name, &li, AT_SYMLINK_NOFOLLOW) != 0)
        return cannotOpen(options, ctx->run, path);
    const bool isLink = S_ISLNK(li.st_mode);
    if (!top) {
        if (isLink && !options.followSymlinks) return 0;
        if (S_ISDIR(li.st_mode)) {
            KnownAs known(ctx->file, path, li);
            if (isThisSpecial(options, ctx->file, path.c_str()) ||
                isThisExcluded(options, ctx->file, path.c_str()))
                return 0;
        }
    }
    // What the entry is, links followed. Below the root a link that leads nowhere
    // is neither a file nor a directory.
    struct stat info = li;
    if (isLink && fstatat(parent, name, &info, 0) != 0)
        return top ? cannotOpen(options, ctx->run, path) : 0;
    UniqueFd folder;
    if (S_ISDIR(info.st_mode)) {
        // The folder itself, held from here on; its own record is what counts.
        if (!isLink || top)
            folder.reset(openat(parent, name, kOpenFolderFlags | (isLink ? 0 : O_NOFOLLOW)));
        else
            folder.reset(zelmorOpenFolderAt(parent, name, O_RDONLY | O_NONBLOCK));
        if (!folder) {
            // A link whose owner may not lead there is passed over like any link
            // the walk does not follow.
            if (isLink && !top && errno == ELOOP) return 0;
            return cannotOpen(options, ctx->run,
                              path + " (errno is " + std::to_string(errno) + ")");
        }
        if (fstat(folder.get(), &info) != 0 || !S_ISDIR(info.st_mode))
            return cannotOpen(options, ctx->run, path);
    }
    const U64 device = static_cast<U64>(info.st_dev);
    if (top) ctx->run.startDevice = device;
    // proc, sysfs and their kin, wherever they are mounted and however they are
    // reached, named on the command line too: their files are made up on reading, some
    // without end (pagemap), and proc's links lead back into the whole tree. Below an
    // area's root the device changes only at mount points and through links.
    if (options.skipSpecial && (top || device != ctx->run.startDevice)) {
        UniqueFd probe;
        int fd = folder.get();
        if (fd < 0) {
            probe.reset(openat(parent, name, O_PATH | O_CLOEXEC | (isLink ? 0 : O_NOFOLLOW)));
            fd = probe.get();
        }
        if (fd >= 0 && onSpecialFileSystem(ctx->run, fd, device)) return 0;
    }
    ctx->file.fileDetailsKnown = true;
    if (options.showFileDetails)
        zelmorStoreFileDetails(&ctx->file.scanDetails, path.c_str(), &info);
    if (!top && folder && device != ctx->run.startDevice) {
        if (options.stayOnFilesystem) return ctx->file.fileDetailsKnown = false, 0;
        if (options.stayOnMachine && zelmorIsRemoteFd(folder.get()))
            return ctx->file.fileDetailsKnown = false, 0;
    }
    int result = 0;
    if (folder) {
        int dirAction;
        {
            KnownAs known(ctx->file, path, info);
            if (isThisExcluded(options, ctx->file, path.c_str()) || (!top && !options.recursive)) {
                ctx->file.fileDetailsKnown = false;
                return 0;
            }
            dirAction = getThisResetAtimeAction(options, path.c_str(), action);
        }
        // Wildcard areas are protected too: two links to their own directory
        // would otherwise make the walk grow without end.
        if (options.backtrackProtection && list &&
            backtrackInsert(list, device, static_cast<U64>(info.st_ino)) == AVL_PRESENT) {
            ctx->file.fileDetailsKnown = false;
            return 0;
        }
        // Whoever owns a link the walk goes through decides, with the owner of
        // each file below, whether actions may change that file.
        if (isLink) ctx->file.linkOwners.push_back(li.st_uid);
        result = walkFolder(ctx, std::move(folder), path, info, list, pattern, dirAction);
        if (isLink) ctx->file.linkOwners.pop_back();
    } else if (S_ISREG(info.st_mode)) {
        ctx->file.areaPattern = pattern ? pattern : "";
        ctx->file.executableBit = (info.st_mode & 0111);
        const int fileAction = getThisResetAtimeAction(options, path.c_str(), action);
        bool stopped = false, disinfected = false;
        const bool restore = restoreTimes(options, fileAction);
        // The times of the file as the walk found it, put back on that very file.
        UniqueFd keep;
        if (restore)
            keep.reset(
                openat(parent, name,
                       O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (isLink ? 0 : O_NOFOLLOW)));
        int outcome = scanLoop(ctx, parent, name, path, li, top, stopped, disinfected);
        if (outcome < 0) result = 1;
        if (stopped) result = 1;
        // A file whose content the engine changed keeps its new times.
        struct stat now;
        if (outcome >= 0 && !disinfected && keep && fstat(keep.get(), &now) == 0 &&
            now.st_ino == info.st_ino && now.st_dev == info.st_dev)
            zelmorRstAccTimeFd(keep.get(), &info);
        ctx->file.areaPattern.clear();
        ctx->file.executableBit = false;
    }
    ctx->file.fileDetailsKnown = false;
    ctx->file.linkTargetText.clear();
    return result;
}

}  // namespace

std::string scannedLocation(const FileScan& file, const std::string& location) {
    const std::string& e = file.engineName;
    if (e.empty() || e == file.scannedPath || location.compare(0, e.size(), e) != 0)
        return location;
    return file.scannedPath + location.substr(e.size());
}

std::string heldFolderLocation(const ScanRun& run, const std::string& location) {
    const size_t n = strlen(kDescriptorNames);
    if (location.compare(0, n, kDescriptorNames) != 0) return location;
    size_t slash = location.find('/', n);
    if (slash == std::string::npos) return location;
    int fd = atoi(location.c_str() + n);
    auto it = run.heldFolderNames.find(fd);
    if (it == run.heldFolderNames.end()) return location;
    return join(it->second, location.c_str() + slash + 1);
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

int veskFileTypeArea(VeskInfo* ctx, const char* path, prioList* list, int top, FindData*,
                     const char* pattern, int action) {
    if (!path || !*path) return 0;
    // The area's root is looked up once, by name as given: links on the way to it
    // and a link named there are followed, as the one who named it asked.
    std::string p = path;
    size_t end = p.find_last_not_of('/');
    std::string folderPart, name;
    if (end == std::string::npos) {
        folderPart = "/";
        name = ".";
    } else {
        size_t slash = p.rfind('/', end);
        name = p.substr(slash == std::string::npos ? 0 : slash + 1,
                        end - (slash == std::string::npos ? 0 : slash + 1) + 1);
        folderPart = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
        // "." and ".." name a folder by its place, not a name in a parent.
        if (name == "." || name == ".." || end + 1 < p.size()) {
            folderPart = p;
            name = ".";
        }
    }
    UniqueFd parent(open(folderPart.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        ctx->file.linkTargetText.clear();
        return cannotOpen(ctx->options, ctx->run, p);
    }
    int r = walkEntry(ctx, parent.get(), name.c_str(), p, list, top, pattern, action, nullptr);
    closeScannedFiles(ctx->run);
    if (ctx->run.heldFolderNames.count(parent.get()))
        ctx->run.heldFolders.push_back(std::move(parent));
    return r;
}

}  // namespace scanner
