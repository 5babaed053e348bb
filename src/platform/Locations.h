/* Fixed locations of the anti-virus product, file status and file times, and the
 * request towards the outside on-access scanner. */
#ifndef ZELMOR_PLATFORM_LOCATIONS_H
#define ZELMOR_PLATFORM_LOCATIONS_H

#include <time.h>

#include "platform/PlatTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SYSTEMTIME {
    U16 wYear;
    U16 wMonth;     /* 1-12 */
    U16 wDayOfWeek; /* 0 = Sunday */
    U16 wDay;
    U16 wHour;
    U16 wMinute;
    U16 wSecond;
    U16 wMilliseconds;
} SYSTEMTIME;

/* File status codes */
#define TESKPLAT_FILE_NULL_PATH (-1)
#define TESKPLAT_FILE_NOT_FOUND 0
#define TESKPLAT_FILE_REGULAR 1
#define TESKPLAT_FILE_DIRECTORY 2
#define TESKPLAT_FILE_OTHER 3

/* The returned texts live until the process ends; each lies under the root
 * prefix of the path table. */
const char* TESKplatGetIdeFileLocation(void);
const char* TESKplatGetMainBodyFileLocation(void);
const char* TESKplatGetVornIniFileLocation(void);
const char* TESKplatGetTmpDirectoryLocation(void);
U32 TESKplatGetTempMemory(void);
int TESKplatNamespaceSupport(void);

int TESKplatGetFileStatus(const char* path);
int TESKplatGetSystemTimeOnFile(const char* path, SYSTEMTIME* out);
int TESKplatIsFileOlderThanNDays(const SYSTEMTIME* time, int n);
struct tm* TESKplatGetLocaltime(const time_t* when, struct tm* out);

/* Request codes sent to the on-access scanner's control socket. */
#define TESKPLAT_KAVRIN_REQUEST_OFF 8 /* flag zero */
#define TESKPLAT_KAVRIN_REQUEST_ON 9  /* flag non-zero */
int TESKplatKavrinControl(int flag);

#ifdef __cplusplus
}
#endif

#endif
