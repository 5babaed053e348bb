// What happens to an infected file after its scan: disinfection, removal,
// quarantine, moving and renaming; and the quarantine options.
#pragma once

#include <sys/stat.h>

#include <string>

#include "scanner/VeskInfo.h"

namespace scanner {

// What the actions after a scan left of a file.
enum ScanOutcome : int {
    kOutcomeClean = 0,
    kOutcomeInfected = 1,     // still infected
    kOutcomeDisinfected = 2,  // scanned again until clean or the attempts run out
    kOutcomeDealtWith = 3,    // removed, quarantined, moved or renamed
};
int postScanActions(VeskInfo* ctx, const char* scanned, const struct stat* scannedInfo,
                    IEnum** results);
// The quarantine options; 1 when `argument` is one of them.
int zelmorOption(VeskOptions& options, ScanRun& run, const char* argument);
// Applies a "--quarantine:" list to `target`; 0 (and `target` unchanged) when refused.
int processQuarantineOption(FileDetails& target, const char* list);
// Gives `path` the owner, group and mode of `owner` only while it names the file
// `scanned` describes (device and inode, as for removal).
int zelmorQuarantineFile(const FileDetails& owner, const char* path, const struct stat* scanned);
int zelmorMoveFile(const char* path, const char* directory);
int zelmorRenameFile(const char* oldPath, const char* newPath);
std::string addExtraExtensionToFilename(const char* path, const char* extension);
int doesFileHaveExtension(const char* path, const char* extension);

}  // namespace scanner
