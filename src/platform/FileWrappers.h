/* The file functions through which the platform layer, the quarantine store and the
 * scanner reach the system. Offsets, lengths and transfer sizes at the VENG_
 * interface are signed 32-bit: a result that does not fit is refused with EINVAL.
 * VENGi_ functions are plain pass-throughs with the system's 64-bit offsets. */
#ifndef ZELMOR_PLATFORM_FILEWRAPPERS_H
#define ZELMOR_PLATFORM_FILEWRAPPERS_H

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/PlatTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* File-type tests on the stat record's mode. */
#define VENG_TYPE_MASK 0xF000
#define VENG_TYPE_REGULAR 0x8000
#define VENG_TYPE_DIRECTORY 0x4000
#define VENG_TYPE_SYMLINK 0xA000

/* Platform codes of the disinfection pair. */
#define VENG_DISINFECT_OK 0
#define VENG_DISINFECT_NO_MEMORY 8
#define VENG_DISINFECT_NO_STATE 10
#define VENG_DISINFECT_NO_PATH 13
#define VENG_DISINFECT_NO_ACCESS 22

/* Held by the caller between VENG_PreDisinfect and VENG_PostDisinfect, never
 * looked into. The file is held open (without following links) in between, so
 * that the mode is put back on the very file that was opened up, whatever the
 * path names by then. The process's group is never switched: groupSwitched stays
 * 0 and savedGroup only records the group at entry. */
typedef struct DisinfectState {
    U32 groupSwitched;
    U32 savedGroup;
    U32 modeChanged;
    U16 savedMode;
    S32 fd;
} DisinfectState;

/* The scanner carries these functions with three differences, selected once at
 * its start: VENG_filelength answers lengths past 32 bits, VENGi_lseek takes its
 * offset as a signed 32-bit value, and VENGi_readdir_r is not there (EINVAL). */
#define VENG_MODE_STORE 0
#define VENG_MODE_SCANNER 1
void VENG_SetWrapperMode(int mode);
int VENG_GetWrapperMode(void);

/* Pass-throughs */
int VENG_stat(const char* path, struct stat* info);
int VENGi_stat(const char* path, struct stat* info);
int VENG_lstat(const char* path, struct stat* info);
int VENGi_lstat(const char* path, struct stat* info);
int VENG_fstat(int fd, struct stat* info);
int VENGi_fstat(int fd, struct stat* info);
FILE* VENG_fopen(const char* path, const char* mode);
off_t VENGi_lseek(int fd, off_t offset, int whence);
off_t VENGi_tell(int fd);
int VENG_close(int fd);
int VENG_remove(const char* path);
struct dirent* VENG_readdir(DIR* dir);
struct dirent* VENGi_readdir(DIR* dir);
/* The reentrant read: `entry` is the caller's scratch buffer of at least
 * sizeof(struct dirent) bytes; *result is null at the end of the directory. */
int VENGi_readdir_r(DIR* dir, struct dirent* entry, struct dirent** result);

/* Checked wrappers */
int VENG_open(const char* path, int flags, ...);
S32 VENG_lseek(int fd, S32 offset, int whence);
S32 VENG_tell(int fd);
S32 VENG_read(int fd, void* buffer, S32 size);
S32 VENG_write(int fd, const void* data, S32 size);
S64 VENGi_filelength(int fd);
/* S64 so that the scanner's mode can answer the whole length. */
S64 VENG_filelength(int fd);
int VENG_stricmp(const char* a, const char* b);
char* VENG_strlwr(char* s);

/* Makes a regular file writable for an in-place rewrite and undoes it afterwards.
 * Only the owner and group write bits are ever added, never the bit for others;
 * a symbolic link is refused rather than followed. */
int VENG_PreDisinfect(const char* path, DisinfectState** state);
int VENG_PostDisinfect(const char* path, DisinfectState* state);

int IsMajorVersionMatch(U32 version);
int IsMinorVersionMatch(U32 version);
int IsProcessorArcMatch(U32 arc);
int IsLanguageMatch(U32 language);
int VENG_MachineCaps(void);

/* Resource forks: this platform has no named forks, so only the AppleDouble
 * sibling "._name" is looked at. */
int MACV_openRF(const char* path, int flags);
int MACV_isMacFile(const char* path);

#ifdef __cplusplus
}
#endif

#endif
