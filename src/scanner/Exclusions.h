// What not to scan: special directories, the user's exclusions, and the paths
// whose access times are put back or kept.
#pragma once

#include <string>
#include <vector>

#include "scanner/VeskInfo.h"

namespace scanner {

enum ExclusionKind : U32 { EXCLUDE_EXACT = 0, EXCLUDE_PATTERN = 1 };
struct ExclusionName {
    U32 kind;
    std::string name;
};

enum ResetAtimeKind : U32 {
    ATIME_RESTORE_EXACT = 0,
    ATIME_RESTORE_PATTERN = 1,
    ATIME_KEEP_EXACT = 2,
    ATIME_KEEP_PATTERN = 3
};
struct ResetAtimeName {
    U32 kind;
    std::string name;
};

// Special directories; "" ends the list.
extern const char* const defaultSpecialList[];

int zelmorManipulateExclusions(VeskInfo* ctx);
int zelmorManipulateAreasOne(VeskInfo* ctx);
int zelmorManipulateAreasTwo(VeskInfo* ctx);

int isThisSpecial(VeskInfo* ctx, const char* path);
int isThisExcluded(VeskInfo* ctx, const char* path);
int isThisExcludedFS(VeskInfo* ctx, const char* path);
// What happens to a path's access time after its scan.
enum AtimeAction : int {
    kAtimeFollowOption = 0,  // as "--reset-atime" says
    kAtimeRestore = 1,
    kAtimeKeep = 2,
};
int getThisResetAtimeAction(VeskInfo* ctx, const char* path, int defaultAction);

int initialiseUserExclusionNameList(VeskInfo* ctx);
void destroyUserExclusionNameList(VeskInfo* ctx);
int addNameToExclusionNameList(VeskInfo* ctx, const char* name);
int removeExclusionNameFromList(VeskInfo* ctx, const ExclusionName* entry);
int initialiseResetAtimeNameList(VeskInfo* ctx);
void destroyResetAtimeNameList(VeskInfo* ctx);
int addNameToResetAtimeNameList(VeskInfo* ctx, const char* name, int keep);
int removeResetAtimeNameFromList(VeskInfo* ctx, const ResetAtimeName* entry);
int initialiseExclusionList(VeskInfo* ctx);
void destroyExclusionList(VeskInfo* ctx);
int addExclusionToList(VeskInfo* ctx, const char* path);
int removeExclusionFromList(VeskInfo* ctx, const char* path);

}  // namespace scanner
