// What not to scan: special directories, the user's exclusions, and the paths
// whose access times are put back or kept.
#pragma once

#include <string>
#include <vector>

#include "scanner/VeskInfo.h"

namespace scanner {

enum ExclusionKind : U32 { EXCLUDE_EXACT = 0, EXCLUDE_PATTERN = 1 };
struct ExclusionName {
    ExclusionKind kind;
    std::string name;
};

enum ResetAtimeKind : U32 {
    ATIME_RESTORE_EXACT = 0,
    ATIME_RESTORE_PATTERN = 1,
    ATIME_KEEP_EXACT = 2,
    ATIME_KEEP_PATTERN = 3
};
struct ResetAtimeName {
    ResetAtimeKind kind;
    std::string name;
};

// Special directories; "" ends the list.
extern const char* const defaultSpecialList[];

// The lists live in the options. Once the options are read, exact names that
// name a file move to the identity sets (device and inode).
int zelmorManipulateExclusions(VeskOptions& options);
int zelmorManipulateAreasOne(VeskOptions& options);
int zelmorManipulateAreasTwo(VeskOptions& options);

// `file` is the walker's record of the file it is scanning, which spares a
// look-up of the path's identity when the path is that file.
int isThisSpecial(const VeskOptions& options, const FileScan& file, const char* path);
int isThisExcluded(const VeskOptions& options, const FileScan& file, const char* path);
int isThisExcludedFS(const VeskOptions& options, const char* path);
// What happens to a path's access time after its scan.
enum AtimeAction : int {
    kAtimeFollowOption = 0,  // as "--reset-atime" says
    kAtimeRestore = 1,
    kAtimeKeep = 2,
};
int getThisResetAtimeAction(const VeskOptions& options, const char* path, int defaultAction);

int initialiseUserExclusionNameList(VeskOptions& options);
void destroyUserExclusionNameList(VeskOptions& options);
int addNameToExclusionNameList(VeskOptions& options, const char* name);
int removeExclusionNameFromList(VeskOptions& options, const ExclusionName* entry);
int initialiseResetAtimeNameList(VeskOptions& options);
void destroyResetAtimeNameList(VeskOptions& options);
int addNameToResetAtimeNameList(VeskOptions& options, const char* name, int keep);
int removeResetAtimeNameFromList(VeskOptions& options, const ResetAtimeName* entry);
int initialiseExclusionList(VeskOptions& options);
void destroyExclusionList(VeskOptions& options);
int addExclusionToList(VeskOptions& options, const char* path);
int removeExclusionFromList(VeskOptions& options, const char* path);

}  // namespace scanner
