// The context's life, the engine-option switch, the virus-data file list, the
// exit-code scheme, the log file, and the small matchers the scanner's files share.
#pragma once

#include <cstdio>
#include <ctime>

#include "scanner/VeskInfo.h"

namespace scanner {

int sanityCheckPlatSettings();
VeskInfo* initialiseVeskInfo();
void destroyVeskInfo(VeskInfo* ctx);
// 0 done, 1 area list, 2 exclusion paths, 42 exclusion names, 43 access-time names.
int initialiseContextLists(VeskInfo* ctx);
HRESULT getVirusDataInfo(VeskInfo* ctx);
HRESULT toggleTESKOption(VeskInfo* ctx, const char* name, U32 type, U32 value);

// exitCode = (standard << 8) | extended; setExitCode keeps the larger.
void setExitCode(VeskInfo* ctx, U32 code);
int getExitCode(const VeskInfo* ctx);

FILE* setUpLogFile(const char* path);
void shutDownLogFile(FILE* stream);

// Case-insensitive option match; prefix mode 1 hands back the rest of the argument.
int isItThisOption(const char* argument, const char* option, int prefixMode, const char** rest);
// Case-insensitive match of a whole name against "?" and "*".
int matchWildcard(const char* name, const char* pattern);
void TESKTIMEtotm(const SYSTEMTIME* date, struct tm* out);

}  // namespace scanner
