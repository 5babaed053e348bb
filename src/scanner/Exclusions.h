// What not to scan and which files to scan: special directories, the user's
// exclusions, the paths whose access times are put back or kept, the executable
// extensions, the archive types and their options; and the termination signals.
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

struct ArchiveType {
    std::string option;  // engine option name
    std::string word;    // command-line word
    std::vector<std::string> extensions;
};

// Special directories; "" ends the list.
extern const char* const defaultSpecialList[];
extern const char* const defaultExtensionList[];

// Termination: 1 interrupt, 2 terminate or quit, 3 hang-up, 7 broken pipe.
int zelmorRegisterTerminationHandler();
int zelmorShouldWeStop();
void zelmorSetTerminateReason(int reason);

int zelmorManipulateExclusions(VeskInfo* ctx);
int zelmorManipulateExtensions(VeskInfo* ctx);
int zelmorManipulateAreasOne(VeskInfo* ctx);
int zelmorManipulateAreasTwo(VeskInfo* ctx);

int isThisSpecial(VeskInfo* ctx, const char* path);
int isThisExcluded(VeskInfo* ctx, const char* path);
int isThisExcludedFS(VeskInfo* ctx, const char* path);
// 0 follow the option, 1 restore, 2 keep.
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

// Extension comparison: case-insensitive, "?" in the list entry matches any one character.
int cmpExtensions(const char* extension, const char* entry);
int initialiseExtensionLists(VeskInfo* ctx);
void destroyExtensionLists(VeskInfo* ctx);
int addExtensionToExecutableList(VeskInfo* ctx, const char* ext);
int removeExtensionFromExecutableList(VeskInfo* ctx, const char* ext);
int addExtensionToArchiveList(VeskInfo* ctx, const char* ext);
int removeExtensionFromArchiveList(VeskInfo* ctx, const char* ext);
int addTESKExtensionToList(VeskInfo* ctx, const char* option);
int removeTESKExtensionFromList(VeskInfo* ctx, const char* option);
int printExtensionList(VeskInfo* ctx);

int initialiseArchiveList(VeskInfo* ctx);
void destroyArchiveList(VeskInfo* ctx);
int addArchiveTypeToList(VeskInfo* ctx, const char* option, const char* word, U32 count,
                         const char* const* extensions);
int processArchiveOption(VeskInfo* ctx, const char* argument, HRESULT* result, HRESULT* warning);
void printArchiveInfo(VeskInfo* ctx);

}  // namespace scanner
