/* The process-wide diagnostic trace, switched on by the environment variables
 * TESKLOGGING_LEVEL (0..9) and TESKLOGGING_FILE (base name of a rotating set of
 * log files; standard output when absent). A message of level n is written only
 * when KORLogLevel is at least n: callers test the level before calling. */
#ifndef ZELMOR_PLATFORM_TRACELOG_H
#define ZELMOR_PLATFORM_TRACELOG_H

#include "platform/PlatTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KORLOG_LINES_PER_FILE 20000
#define KORLOG_FILES 100

typedef void (*KORLogFunction)(int level, const char* format, ...);

extern volatile int KORLogLevel;
extern KORLogFunction KORLogFn;

void KORLog_Initialise(void);
void KORLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void KORLog_SetLoggingLevel(int level);
void KORLog_SetLogFile(const char* name);
void KORLog_SetLogFunction(KORLogFunction fn);
int KORLog_AddRef(void);
int KORLog_Release(void);

#ifdef __cplusplus
}
#endif

#endif
