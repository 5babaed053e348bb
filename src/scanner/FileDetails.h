// Owner, group and mode: of the file being scanned, and what quarantining applies.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/PlatTypes.h"

namespace scanner {

struct FileScan;
struct VeskOptions;

// Owner, group and mode (of the current file, or what quarantining applies).
struct FileDetails {
    U32 uid = 0;
    U32 gid = 0;
    U16 mode = 0;
};

// What quarantining starts with: the real user and group of the process, mode
// 0400. Sets the process's locale from the environment as well.
FileDetails zelmorInitialiseOSContext();
// The current file's record before any file is known: all zeros.
FileDetails zelmorInitialiseOSScanContext();
void zelmorStoreFileDetails(FileDetails* details, const char* path, const struct stat* info);

// Whose owner, group and mode zelmorGetFileDetails shows.
enum DetailsOf : int {
    kDetailsOfFile = 0,                    // the current file
    kDetailsOfQuarantine = 1,              // what quarantining applies
    kDetailsOfFileWithQuarantineMode = 2,  // the file's owner and group, the applied mode
};
// "user,group,mode" (names where the databases know them, mode in octal). Empty
// while the file's details are not known.
std::string zelmorGetFileDetails(const VeskOptions& options, const FileScan& file, int which);
std::string getUserName(U32 uid);
std::string getGroupName(U32 gid);

}  // namespace scanner
