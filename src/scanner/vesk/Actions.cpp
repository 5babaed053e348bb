// What happens to an infected file after its scan: disinfection, removal,
// quarantine (owner, group and mode), moving and renaming; and the options that
// configure quarantine. Every change is made through the folder the walk holds,
// on the name it met there and only while that name is still the file scanned
// (or on the scanned descriptor itself): a name swapped for something else in the
// meantime is left alone, and a folder swapped for a link changes nothing.
#include "scanner/vesk/Actions.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/core/UniqueFd.h"
#include "platform/FileAt.h"
#include "platform/Find.h"
#include "platform/Strings.h"
#include "scanner/ExitCodes.h"
#include "scanner/FileDetails.h"
#include "scanner/Matchers.h"
#include "scanner/Messages.h"
#include "scanner/Output.h"
#include "scanner/VeskInfo.h"
#include "scanner/vesk/Notify.h"
#include "scanner/vesk/Say.h"
#include "scanner/vesk/Walker.h"

namespace scanner {

namespace {

using foundation::UniqueFd;

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name in the held folder still names the regular file that was scanned (not
// a link to it, not another file put there since).
bool stillScannedFile(const FileScan& file) {
    struct stat now {};
    return file.folderFd >= 0 && file.scannedFd >= 0 &&
           fstatat(file.folderFd, file.folderName.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(now.st_mode) && sameFile(now, file.scannedInfo);
}

// Quarantined: dealt with, yet a move or a rename asked for as well still runs.
constexpr int kOutcomeQuarantined = 13;

void result(const VeskOptions& options, const std::string& record, const std::string& plain) {
    say(options, 1, stdout, kRecordCleanup, record, plain);
}

Answer clearToDealWithFile(const VeskOptions& options, const char* name, MessageId index,
                           bool enabled, bool* flag) {
    if (!enabled) return kAnswerNo;
    return askUserYNAQuestion(options, index, name, flag);
}

// The link the file was reached through, when it still points at the file:
// removed from the folder the walk holds, by the name the walk met.
void removeLinkToFile(const VeskOptions& options, const FileScan& file, const char* scanned) {
    if (file.linkPath.empty() || file.linkFolderFd < 0) return;
    char* text = zelmorReadLinkAt(file.linkFolderFd, file.linkName.c_str());
    const bool points = text && file.linkTargetText == text;
    free(text);
    if (points && unlinkat(file.linkFolderFd, file.linkName.c_str(), 0) == 0)
        printFormattedResult(options, ">>>>RESULT=DELETED,%s\n", scanned);
}

bool copyAll(int from, int to) {
    char block[64 * 1024];
    for (off_t at = 0;;) {
        ssize_t n = pread(from, block, sizeof block, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        at += n;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, block + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
}

// Across file systems: the scanned descriptor's content into an exclusive new
// target that never follows a link, no set-id bits, the whole file or nothing,
// and the source removed only after.
int moveByCopy(const FileScan& file, int folder, const char* name, BacktrackSet& produced) {
    // The scanned file itself, opened through the descriptor that holds it.
    UniqueFd in(open(("/proc/self/fd/" + std::to_string(file.scannedFd)).c_str(),
                     O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in) return 0;
    UniqueFd out(openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        file.scannedInfo.st_mode & 0777));
    if (!out) return 0;
    struct stat copy {};
    bool ok = copyAll(in.get(), out.get()) && fsync(out.get()) == 0 && fstat(out.get(), &copy) == 0;
    // A source that cannot be removed would leave the file where it was while
    // the run reports it moved: the copy goes instead.
    if (!ok || !stillScannedFile(file) ||
        unlinkat(file.folderFd, file.folderName.c_str(), 0) != 0) {
        unlinkat(folder, name, 0);
        return 0;
    }
    backtrackInsert(&produced.list, static_cast<U64>(copy.st_dev), static_cast<U64>(copy.st_ino));
    return 1;
}

// A file reached through links is changed only when each of them belongs to
// root or to the owner of the file itself, the rule the kernel applies to links
// in shared directories: otherwise whoever can plant a link in the scanned tree
// could have any matching file elsewhere removed, moved or rewritten.
bool linksMayReachFile(const FileScan& scan) {
    if (scan.scannedFd < 0) return false;
    for (uid_t owner : scan.linkOwners)
        if (owner != 0 && owner != scan.scannedInfo.st_uid) return false;
    return true;
}

}  // namespace

int zelmorMoveFile(const FileScan& file, int folder, ScanRun& run) {
    struct stat dir {};
    if (!stillScannedFile(file) || folder < 0 || fstat(folder, &dir) != 0 || !S_ISDIR(dir.st_mode))
        return 0;
    const char* name = getFileNamePtr(file.scannedPath.c_str());
    if (!*name) return 0;
    if (file.scannedInfo.st_dev == dir.st_dev) {
        // An earlier file of the same name in the directory is kept, not replaced.
        if (renameat2(file.folderFd, file.folderName.c_str(), folder, name, RENAME_NOREPLACE) ==
            0) {
            backtrackInsert(&run.producedFiles.list, static_cast<U64>(file.scannedInfo.st_dev),
                            static_cast<U64>(file.scannedInfo.st_ino));
            return 1;
        }
        // One file system seen through two mounts.
        if (errno != EXDEV) return 0;
    }
    return moveByCopy(file, folder, name, run.producedFiles);
}

int zelmorRenameFile(const FileScan& file, const char* newName, ScanRun& run) {
    if (!newName || !*newName || !stillScannedFile(file)) return 0;
    if (renameat2(file.folderFd, file.folderName.c_str(), file.folderFd, newName,
                  RENAME_NOREPLACE) != 0)
        return 0;
    backtrackInsert(&run.producedFiles.list, static_cast<U64>(file.scannedInfo.st_dev),
                    static_cast<U64>(file.scannedInfo.st_ino));
    return 1;
}

std::string addExtraExtensionToFilename(const char* path, const char* extension) {
    std::string p = path ? path : "";
    const char* last = getFileNamePtr(p.c_str());
    size_t n = strlen(last);
    if (n == 0 || last[n - 1] != '.') p += ".";
    return p + (extension ? extension : "");
}

int doesFileHaveExtension(const char* path, const char* extension) {
    const char* last = getFileNamePtr(path);
    const char* dot = strrchr(last, '.');
    return dot && extension && strcmp(dot + 1, extension) == 0 ? 1 : 0;
}

int zelmorQuarantineFile(const FileDetails& owner, int fd) {
    // On the scanned file itself, through its own descriptor: whatever its name
    // now leads to, nothing else changes owner or mode.
    // The descriptor may hold the file as a place only (O_PATH), which fchmod
    // refuses: the mode goes through its name in /proc, which is the file itself.
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    if (chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), owner.mode & 0777) != 0) return 0;
    return fchownat(fd, "", owner.uid, owner.gid, AT_EMPTY_PATH) == 0 ? 1 : -1;
}

int postScanActions(VeskInfo* ctx, const char* scanned, IEnum** results) {
    const bool pendingDisinfection = ctx->file.disinfectPending && ctx->file.pendingResult;
    // A clean file, the common case, costs nothing more.
    if (!pendingDisinfection && ctx->file.infectedState != kInfected) return kOutcomeClean;
    const bool fo = ctx->options.formattedOutput;
    const std::string name = ctx->file.objectName;
    const char* shown = name.c_str();
    int outcome = ctx->file.infectedState == kInfected ? kOutcomeInfected : kOutcomeClean;
    // What the scanned descriptor holds, asked once now that an action may need it.
    FileScan& f = ctx->file;
    if (f.scannedFd >= 0 && fstat(f.scannedFd, &f.scannedInfo) != 0) f.scannedFd = -1;
    // Changes through links are checked here once.
    const bool mayChange = linksMayReachFile(ctx->file);
    if (pendingDisinfection) {
        if (*results) {
            (*results)->lpVtbl->Release(*results);
            *results = nullptr;
        }
        ITESK4* e = ctx->engine.get();
        bool disinfected = false;
        // The engine rewrites the file it finds by the name it was given, in the
        // held folder; only while that is still the file scanned here.
        if (mayChange && stillScannedFile(ctx->file)) {
            HRESULT r = e->lpVtbl->Disinfect(
                e, ctx->options.multiComponent ? &ZELMOR_IID_VESKRESULTS2 : &ZELMOR_IID_VESKRESULTS,
                ctx->file.pendingResult.get());
            ctx->run.lastEngineResult = r;
            disinfected = r >= 0;
        }
        if (disinfected) {
            result(ctx->options, "\"disinfection\",\"successful\"\n",
                   vskMsg[kMsgDisinfectionSuccessful]);
            ctx->file.infectedState = kNotInfected;
            if (fo) printFormattedResult(ctx->options, ">>>>RESULT=DISINFECTED,%s\n", shown);
            return kOutcomeDisinfected;
        }
        result(ctx->options, "\"disinfection\",\"failed\"\n", vskMsg[kMsgDisinfectionFailed]);
        outcome = kOutcomeInfected;
    }
    if (ctx->file.infectedState != kInfected) return outcome;
    bool removed = false;
    if ((ctx->options.removeSuspicious && ctx->file.suspiciousSeen) ||
        (ctx->file.threatSeen && ctx->options.removeInfected)) {
        if (ctx->file.isMailbox) {
            say(ctx->options, 1, stderr, kRecordVirusEngine,
                "\"info\",\"No action taken against this file because it is a mailbox\" \n",
                vskMsg[kMsgMailboxNoAction]);
            outcome = kOutcomeInfected;
        } else if (askUserYNAQuestion(ctx->options, kMsgAskRemove, shown,
                                      &ctx->run.confirmRemove) == kAnswerYes) {
            if (mayChange) removeLinkToFile(ctx->options, ctx->file, scanned);
            if (mayChange && stillScannedFile(ctx->file) &&
                unlinkat(ctx->file.folderFd, ctx->file.folderName.c_str(), 0) == 0) {
                result(ctx->options, "\"removal\",\"successful\"\n", vskMsg[kMsgRemovalSuccessful]);
                if (fo) printFormattedResult(ctx->options, ">>>>RESULT=DELETED,%s\n", shown);
                outcome = kOutcomeDealtWith;
                removed = true;
            } else {
                result(ctx->options, "\"removal\",\"failed\"\n", vskMsg[kMsgRemovalFailed]);
                outcome = kOutcomeInfected;
            }
        } else {
            outcome = kOutcomeInfected;
        }
    }
    if (!removed &&
        clearToDealWithFile(ctx->options, shown, kMsgAskQuarantine, ctx->options.quarantine,
                            &ctx->run.confirmQuarantine) == kAnswerYes) {
        int done =
            mayChange ? zelmorQuarantineFile(ctx->options.quarantineOwner, ctx->file.scannedFd) : 0;
        const std::string safe = q(name);
        if (done == 0) {
            result(ctx->options, "\"quarantine\",\"failed\",\"" + safe + "\"\n",
                   fmt(vskMsg[kMsgQuarantineFailed], safe.c_str()));
            outcome = kOutcomeInfected;
        } else if (!ctx->options.showFileDetails) {
            if (done < 0)
                result(ctx->options,
                       "\"quarantine\",\"" + safe +
                           " successfully but could not change permissions\"\n",
                       fmt(vskMsg[kMsgQuarantineOwnerUnchanged], safe.c_str()));
            else
                result(ctx->options, "\"quarantine\",\"" + safe + " successful\"\n",
                       fmt(vskMsg[kMsgQuarantineSuccessful], safe.c_str()));
            outcome = done < 0 ? kOutcomeInfected : kOutcomeQuarantined;
        } else {
            std::string d = zelmorGetFileDetails(
                ctx->options, ctx->file,
                done < 0 ? kDetailsOfFileWithQuarantineMode : kDetailsOfQuarantine);
            if (done < 0)
                say(ctx->options, 1, stderr, kRecordCleanup,
                    "\"quaratine\",\"" + safe + " successfully but could not change owner [ " +
                        zelmorEscapeName(d) + "]\"\n",
                    fmt(vskMsg[kMsgQuarantineOwnerUnchangedDetails], safe.c_str(), q(d).c_str()));
            else
                say(ctx->options, 1, stderr, kRecordCleanup,
                    "\"quarantine\",\"" + safe + " successfully [ " + zelmorEscapeName(d) +
                        "] \"\n",
                    fmt(vskMsg[kMsgQuarantineSuccessfulDetails], safe.c_str(), q(d).c_str()));
            outcome = done < 0 ? kOutcomeInfected : kOutcomeQuarantined;
        }
        if (done == 1 && fo)
            printFormattedResult(ctx->options, ">>>>RESULT=QUARANTINED,%s\n", shown);
    }
    if (ctx->options.moveInfected && outcome != kOutcomeDealtWith &&
        clearToDealWithFile(ctx->options, shown, kMsgAskMove, 1, &ctx->run.confirmMove) ==
            kAnswerYes) {
        if (mayChange) removeLinkToFile(ctx->options, ctx->file, scanned);
        const char* dir = ctx->options.moveDirectory.c_str();
        std::string rec =
            zelmorEscapeName(name) + " to " + zelmorEscapeName(ctx->options.moveDirectory);
        if (mayChange && zelmorMoveFile(ctx->file, ctx->run.moveFolder.get(), ctx->run)) {
            result(ctx->options, "\"moved\",\"" + rec + " successfully\"\n",
                   fmt(vskMsg[kMsgMoveSuccessful], q(shown).c_str(), q(dir).c_str()));
            if (fo) printFormattedResult(ctx->options, ">>>>RESULT=MOVED,%s\n", shown);
            outcome = kOutcomeDealtWith;
        } else {
            result(ctx->options, "\"moved\",\"" + rec + " failed\"\n",
                   fmt(vskMsg[kMsgMoveFailed], q(shown).c_str(), q(dir).c_str()));
        }
    }
    if (ctx->options.renameInfected && outcome != kOutcomeDealtWith &&
        !doesFileHaveExtension(scanned, "infected") &&
        clearToDealWithFile(ctx->options, shown, kMsgAskRename, 1, &ctx->run.confirmRename) ==
            kAnswerYes) {
        std::string renamed = addExtraExtensionToFilename(scanned, "infected");
        std::string rec = zelmorEscapeName(scanned) + " to " + zelmorEscapeName(renamed);
        const std::string newName =
            addExtraExtensionToFilename(ctx->file.folderName.c_str(), "infected");
        if (mayChange && zelmorRenameFile(ctx->file, newName.c_str(), ctx->run)) {
            result(ctx->options, "\"rename\",\"" + rec + " successful\"\n",
                   fmt(vskMsg[kMsgRenameSuccessful], q(scanned).c_str(), q(renamed).c_str()));
            if (fo) printFormattedResult(ctx->options, ">>>>RESULT=RENAME,%s\n", scanned);
            outcome = kOutcomeDealtWith;
        } else {
            result(ctx->options, "\"rename\",\"" + rec + " failed\"\n",
                   fmt(vskMsg[kMsgRenameFailed], q(scanned).c_str(), q(renamed).c_str()));
        }
    }
    if (outcome == 13) outcome = kOutcomeDealtWith;
    if (outcome == kOutcomeInfected && fo)
        printFormattedResult(ctx->options, ">>>>RESULT=INFECTED,%s\n", shown);
    return outcome;
}

int zelmorOption(VeskOptions& options, ScanRun& run, const char* argument) {
    const char* rest = nullptr;
    if (isItThisOption(argument, "--show-file-details", 0, nullptr))
        options.showFileDetails = true;
    else if (isItThisOption(argument, "--no-show-file-details", 0, nullptr))
        options.showFileDetails = false;
    else if (isItThisOption(argument, "--quarantine", 0, nullptr))
        options.quarantine = true;
    else if (isItThisOption(argument, "--no-quarantine", 0, nullptr))
        options.quarantine = false;
    else if (isItThisOption(argument, "--quarantine:", 1, &rest)) {
        options.quarantine = true;
        if (!processQuarantineOption(options.quarantineOwner, rest)) {
            PRINTF(options, 1, stderr, "%s", vskMsg[kMsgQuarantineOptionError]);
            run.exitCode = kExitFatal;
            run.stopState = kStopWithUsage;
        }
    } else {
        return 0;
    }
    return 1;
}

namespace {

bool decimal(const std::string& v, unsigned long& out) {
    if (v.empty() || v.size() > 10 || v.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = strtoul(v.c_str(), nullptr, 10);
    return out <= 0xFFFFFFFFul;
}

}  // namespace

int processQuarantineOption(FileDetails& target, const char* list) {
    if (!list) return 0;
    FileDetails next = target;
    bool owner = false, group = false, mode = false, setid = false;
    std::string all = list;
    size_t start = 0;
    while (start <= all.size()) {
        size_t comma = all.find(',', start);
        std::string item =
            all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? all.size() + 1 : comma + 1;
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        unsigned long n = 0;
        if (key == "uid" || key == "user") {
            if (owner) return 0;
            owner = true;
            if (value.empty()) continue;
            struct passwd* pw = nullptr;
            if (key == "uid") {
                if (!decimal(value, n)) continue;
                pw = getpwuid(static_cast<uid_t>(n));
            } else {
                pw = getpwnam(value.c_str());
            }
            if (!pw) return 0;
            next.uid = pw->pw_uid;
            if (!group) next.gid = pw->pw_gid;
        } else if (key == "gid" || key == "group") {
            if (group) return 0;
            group = true;
            if (value.empty()) continue;
            struct group* gr = nullptr;
            if (key == "gid") {
                if (!decimal(value, n)) continue;
                gr = getgrgid(static_cast<gid_t>(n));
            } else {
                gr = getgrnam(value.c_str());
            }
            if (!gr) return 0;
            next.gid = gr->gr_gid;
        } else if (key == "mode") {
            if (mode || value.empty() || value.size() > 4 ||
                value.find_first_not_of("01234567") != std::string::npos)
                return 0;
            mode = true;
            n = strtoul(value.c_str(), nullptr, 8);
            if (n > 0777) return 0;
            next.mode = static_cast<U16>(n);
        } else if (key == "setid") {
            if (setid) return 0;
            setid = true;
            if (value == "real") {
                next.uid = getuid();
                next.gid = getgid();
            } else if (value == "effective") {
                next.uid = geteuid();
                next.gid = getegid();
            } else {
                return 0;
            }
        } else {
            return 0;
        }
    }
    if (group && !owner && !setid) return 0;
    target = next;
    return 1;
}

}  // namespace scanner
