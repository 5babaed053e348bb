// Every line the scanner prints: to a stream and to the "-p=" log file, quiet
// mode, machine-readable records with a UTC time stamp, the formatted result
// lines for other programs, the progress display, and the message table.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "scanner/VeskInfo.h"

namespace scanner {

#define ZELMOR_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))

void PRINTF(VeskInfo* ctx, int important, FILE* stream, const char* format, ...)
    ZELMOR_PRINTF_FORMAT(4, 5);
void PRINTF_MRLOG_INFO(VeskInfo* ctx, int important, int id, FILE* stream, const char* format, ...)
    ZELMOR_PRINTF_FORMAT(5, 6);
void PRINTF_MRLOG_THREAT(VeskInfo* ctx, int important, int id, FILE* stream, const char* format,
                         ...) ZELMOR_PRINTF_FORMAT(5, 6);
void PRINTF_MRLOG_FILE_SCANNED(VeskInfo* ctx, int important, FILE* stream, const char* format, ...)
    ZELMOR_PRINTF_FORMAT(4, 5);

// A name (file, member, threat) made safe for a quoted record or a ">>>>" line:
// backslash, double quote and line feed escaped as \\, \" and \n, every other
// control byte as \ooo; "%" and bytes above 0x7F pass unchanged.
std::string zelmorEscapeName(std::string_view name);

// ">>>>" result line for other programs (only with formattedOutput; standard
// output only, never the log file); `format` holds one "%s" for the escaped name.
void printFormattedResult(const VeskOptions& options, const char* format, const char* name);

void reportProgress(VeskInfo* ctx, const char* path);
void translateTESKcodeToMessage(VeskInfo* ctx, HRESULT result, const char* path);
const char* translateSubType(VeskInfo* ctx, U32 subtype);
HRESULT ListConfigs(VeskInfo* ctx);
void printShortUsage(VeskInfo* ctx);
void printFullHelp(VeskInfo* ctx);

const char* getFileNamePtr(const char* path);
std::string addFileNameToPath(const char* directory, const char* name);

// The current UTC time as "%Y%m%d %H%M%S", from a clock tests may replace.
std::string zelmorGetTime();
using TimeSource = time_t (*)();
void zelmorSetTimeSource(TimeSource source);  // null: the system clock
// An engine date as a calendar record, for zelmorStrftime; the time-zone fields
// are those of now.
void TESKTIMEtotm(const SYSTEMTIME* date, struct tm* out);

// The "-p=" log file: null for a null or empty path or one that cannot be opened.
FILE* setUpLogFile(const char* path);
void shutDownLogFile(FILE* stream);

}  // namespace scanner
