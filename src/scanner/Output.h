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

// Each prints to `stream` and to the options' log file, each flushed at once. An
// unimportant line is dropped in the silent display level.
void PRINTF(const VeskOptions& options, int important, FILE* stream, const char* format, ...)
    ZELMOR_PRINTF_FORMAT(4, 5);
void PRINTF_MRLOG_INFO(const VeskOptions& options, int important, int id, FILE* stream,
                       const char* format, ...) ZELMOR_PRINTF_FORMAT(5, 6);
void PRINTF_MRLOG_THREAT(const VeskOptions& options, int important, int id, FILE* stream,
                         const char* format, ...) ZELMOR_PRINTF_FORMAT(5, 6);
void PRINTF_MRLOG_FILE_SCANNED(const VeskOptions& options, int important, FILE* stream,
                               const char* format, ...) ZELMOR_PRINTF_FORMAT(4, 5);

// A name (file, member, threat) made safe for a quoted record or a ">>>>" line:
// backslash, double quote and line feed escaped as \\, \" and \n, every other
// control byte as \ooo; "%" and bytes above 0x7F pass unchanged.
std::string zelmorEscapeName(std::string_view name);

// ">>>>" result line for other programs (only with formattedOutput; standard
// output only, never the log file); `format` holds one "%s" for the escaped name.
void printFormattedResult(const VeskOptions& options, const char* format, const char* name);

// The progress display for the file at `path` (null: the display is cleared);
// marks the file reported.
void reportProgress(const VeskOptions& options, ScanRun& run, FileScan& file, const char* path);
// The line for an engine result about `path`, and its count in the run.
void translateTESKcodeToMessage(const VeskOptions& options, ScanRun& run, HRESULT result,
                                const char* path);
const char* translateSubType(U32 subtype);
HRESULT ListConfigs(VeskInfo* ctx);
void printShortUsage(const VeskOptions& options);
void printFullHelp(const VeskOptions& options);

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
