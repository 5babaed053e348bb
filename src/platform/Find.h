/* Directory listing in two families, and the file, terminal, locale and date
 * functions that go with the second.
 *  - S_Find lists one directory and tells files from directories.
 *  - zelmorFind serves the scanner's recursive walker: it keeps both the entry's own
 *    record and that of what a symbolic link names, reports an entry that cannot be
 *    examined instead of stopping, and says why a directory could not be opened. */
#ifndef ZELMOR_PLATFORM_FIND_H
#define ZELMOR_PLATFORM_FIND_H

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <time.h>

#include "platform/PlatTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define S_FIND_TYPE_OTHER 0
#define S_FIND_TYPE_FILE 1
#define S_FIND_TYPE_DIRECTORY 2

typedef struct S_FindData {
    char* path;   /* full path of the current entry; freed by S_FindFreeBuffer */
    U16 capacity; /* bytes in `path` */
    U16 type;     /* S_FIND_TYPE_* as stat, following links, sees the entry */
} S_FindData;

typedef struct S_FindHandle {
    DIR* dir;        /* none for a single file */
    char* directory; /* copy of the listed path */
    U8 singleFile;
    struct dirent* scratch; /* entry buffer of the reentrant read */
} S_FindHandle;

typedef struct FindData {
    char* path;         /* current entry, or the error text after a failed open */
    struct stat target; /* what the entry finally names */
    struct stat link;   /* the entry itself */
    U16 capacity;
} FindData;

typedef struct FindHandle {
    DIR* dir;
    char* directory;
    U8 singleFile;
    U8 error; /* the directory could not be opened, or the last entry not examined */
} FindHandle;

/* The engine's record of file-access functions; four entries are set here. */
typedef struct FileCallbacks {
    void* entry[7];
} FileCallbacks;

/* S_Find: 0 an entry, 1 no more, -1 error. */
S_FindHandle* S_FindFirst(const char* path, S_FindData* data);
int S_FindNext(S_FindHandle* handle, S_FindData* data);
void S_FindClose(S_FindHandle* handle);
void S_FindFreeBuffer(S_FindHandle* handle, S_FindData* data);

/* zelmorFind: 1 an entry, 0 no more, -1 the entry could not be examined. */
FindHandle* zelmorFindFirst(const char* path, FindData* data);
int zelmorFindNext(FindHandle* handle, FindData* data);
void zelmorFindClose(FindHandle* handle, FindData* data);
int zelmorGetLinkInfoFromFindData(const FindData* data, struct stat* info);
int zelmorGetFileInfoFromFindData(const FindData* data, struct stat* info);

/* File information */
int zelmorGetLinkInfo(const char* path, struct stat* info);
int zelmorGetFileInfo(const char* path, struct stat* info);
int zelmorIsLink(const char* path, const struct stat* info);
int zelmorIsNormalFile(const char* path, const struct stat* info);
int zelmorIsDirectory(const char* path, const struct stat* info);
int zelmorIsExecutable(const char* path, const struct stat* info);
U64 zelmorGetFSID(const char* path, const struct stat* info);
/* 64 bits: inode numbers on this platform do not fit 32. */
U64 zelmorGetFileID(const char* path, const struct stat* info);
int zelmorRstAccTime(const char* path, const struct stat* info);
int zelmorRemoveFile(const char* path);
int zelmorIsRemote(const char* path);
/* 1 when the path lies on a file system the kernel makes up (proc, sysfs, devpts,
   cgroup and the like); 0 otherwise or when it cannot be examined. */
int zelmorIsSpecial(const char* path);
int zelmorGetFSInfo(const char* path, struct statfs* info);
int zelmorCmpFilespec(const char* a, const char* b);
char* zelmorNormalisePath(const char* path);
int zelmorGetFileCallbacks(FileCallbacks* callbacks);
off_t VESK_lseek(int fd, S32 offset, int whence);
int zelmorCheckMessage(const char* text);

/* Terminal */
int zelmorSetEchoStatus(FILE* stream, int on);
int zelmorFlushInputHnd(FILE* stream);
int zelmorFlushOutputHnd(FILE* stream);
int zelmorIsATerminal(FILE* stream);

/* Locale and dates: English whatever the system's locale. */
const char* zelmorSetLocale(int category, const char* locale);
const char* zelmorGetLocale(void);
size_t zelmorStrftime(char* buffer, size_t capacity, const char* format, const struct tm* tm);
size_t nonL10Nstrftime(char* buffer, size_t capacity, const char* format, const struct tm* tm);

#ifdef __cplusplus
}
#endif

#endif
