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
// `scanned` is the path shown for the file; the actions work on the descriptors
// of `ctx->file`.
int postScanActions(VeskInfo* ctx, const char* scanned, IEnum** results);
// The quarantine options; 1 when `argument` is one of them.
int zelmorOption(VeskOptions& options, ScanRun& run, const char* argument);
// Applies a "--quarantine:" list to `target`; 0 (and `target` unchanged) when refused.
int processQuarantineOption(FileDetails& target, const char* list);
// Gives the file open as `fd` the owner, group and mode of `owner`.
int zelmorQuarantineFile(const FileDetails& owner, int fd);
// Moves the scanned file of `file` into the held folder `folder`, or renames it
// within its own folder to `newName`; what the run produced is kept in `run`.
int zelmorMoveFile(const FileScan& file, int folder, ScanRun& run);
int zelmorRenameFile(const FileScan& file, const char* newName, ScanRun& run);
std::string addExtraExtensionToFilename(const char* path, const char* extension);
int doesFileHaveExtension(const char* path, const char* extension);

}  // namespace scanner
