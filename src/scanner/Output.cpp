/*
 * Turns scan events into text for the terminal and the log file. The printf-like functions format
 * their arguments first and pass the finished text to one writer, which sends it to the given
 * stream and to the open log; the record variants put a quoted tag and a UTC time in front.
 * Progress display, engine result codes and the configuration listing are built on these, choosing
 * between a message from the table and a machine-readable record by the options. The spinner, the
 * running name display and the formatted results go straight to their streams and so are not
 * logged. Scan counters live in the caller's ScanRun.
 */
#include "scanner/Output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <vector>

#include "platform/FileWrappers.h"
#include "scanner/ComRef.h"
#include "scanner/FileDetails.h"
#include "scanner/Messages.h"
#include "scanner/VeskInfo.h"

namespace scanner {

namespace {

// Null means the system clock. Only zelmorGetTime reads it, so a replaced source changes the time
// in records but not the elapsed time in reportProgress, which asks the system itself.
TimeSource gTimeSource = nullptr;

// Formats in two passes, one to measure and one to write, so the text has no length limit of its
// own.
std::string vformat(const char* format, va_list ap) {
    va_list copy;
    // The first vsnprintf uses up its argument list, so it gets a copy and the real list is kept
    // for the second.
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A formatting error and an empty result both give an empty string.
    if (n <= 0) return {};
    // vsnprintf also writes a terminating zero: for "abc" n is 3, the buffer has 4 bytes, and the
    // resize below drops the extra one.
    std::string s(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(s.data(), s.size(), format, ap);
    s.resize(static_cast<size_t>(n));
    return s;
}

// To the stream and the log file, each flushed at once.
void emit(const VeskOptions& options, FILE* stream, const std::string& text) {
    // A null stream is allowed and leaves the log as the only target.
    if (stream) {
        fwrite(text.data(), 1, text.size(), stream);
        fflush(stream);
    }
    if (FILE* log = options.logFile.get()) {
        fwrite(text.data(), 1, text.size(), log);
        fflush(log);
    }
}

// The leading newline puts a record on its own line even when the text before it did not end one.
// The id must arrive with its quotes, and the result ends in a comma, ready for the next field.
std::string recordStart(const char* id) {
    return "\n" + std::string(id) + ",\"" + zelmorGetTime() + "\",";
}

}  // namespace

// Silent display drops unimportant text here, before it is formatted, so it is missing from the
// log file too and not just from the stream.
void PRINTF(const VeskOptions& options, int important, FILE* stream, const char* format, ...) {
    if (!important && options.displayLevel == kDisplaySilent) return;
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    emit(options, stream, text);
}

// The unnamed argument is not used: unlike PRINTF, this writes its record at silent display level
// as well. The format supplies the fields after the label, with their quotes and the line end.
void PRINTF_MRLOG_INFO(const VeskOptions& options, int, int id, FILE* stream, const char* format,
                       ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    // An id without a label is not an error; the text then goes out bare, with no tag, time or
    // label.
    if (id < 0 || id >= kRecordLabelCount) {
        emit(options, stream, text);
        return;
    }
    // Room for the longest int: quotes, letter, sign and ten digits make 14 characters, plus the
    // terminating zero.
    char tag[16];
    snprintf(tag, sizeof tag, "\"I%03d\"", id);
    emit(options, stream, recordStart(tag) + "\"" + printkey[id] + "\"," + text);
}

// Like the information record, but without a label, so the id is not checked against a table: id 5
// gives "T005", followed by the time and the caller's fields.
void PRINTF_MRLOG_THREAT(const VeskOptions& options, int, int id, FILE* stream, const char* format,
                         ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    char tag[16];
    snprintf(tag, sizeof tag, "\"T%03d\"", id);
    emit(options, stream, recordStart(tag) + text);
}

void PRINTF_MRLOG_FILE_SCANNED(const VeskOptions& options, int, FILE* stream, const char* format,
                               ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    emit(options, stream, recordStart("\"F000\"") + text);
}

// Keeps a name on one line and inside its quotes. Backslashes are doubled so that an escape made
// here cannot be confused with the same characters in the name. Bytes from 0x80 up pass unchanged,
// which leaves UTF-8 names readable.
std::string zelmorEscapeName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    // The bytes must be unsigned: as signed chars, those from 0x80 up would be negative and be
    // taken for control characters below.
    for (unsigned char c : name) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else if (c < 0x20 || c == 0x7F) {
            // A backslash, three octal digits and the terminating zero. A tab, 9, becomes \011 and
            // 0x7F becomes \177.
            char o[5];
            snprintf(o, sizeof o, "\\%03o", c);
            out += o;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

// The format comes from the caller and must take exactly one string. A null name is printed as an
// empty one.
void printFormattedResult(const VeskOptions& options, const char* format, const char* name) {
    if (!options.formattedOutput) return;
    std::string safe = zelmorEscapeName(name ? name : "");
    fprintf(stdout, format, safe.c_str());
    fflush(stdout);
}

// Gives UTC as eight digits for the date, a space and six for the time, so stamps sort as text and
// do not depend on the local time zone.
std::string zelmorGetTime() {
    time_t now = gTimeSource ? gTimeSource() : time(nullptr);
    struct tm t {};
    gmtime_r(&now, &t);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d %H%M%S", &t);
    return buf;
}

void zelmorSetTimeSource(TimeSource source) {
    gTimeSource = source;
}

// Fills a struct tm for strftime. With a null argument `out` is left untouched.
void TESKTIMEtotm(const SYSTEMTIME* date, struct tm* out) {
    if (!date || !out) return;
    time_t now = time(nullptr);
    // Starting from the current local time gives a value to fields that are not set below, such as
    // the zone fields some platforms add.
    localtime_r(&now, out);
    out->tm_sec = date->wSecond;
    out->tm_min = date->wMinute;
    out->tm_hour = date->wHour;
    out->tm_mday = date->wDay;
    out->tm_wday = date->wDayOfWeek;
    // struct tm counts months from 0 and years from 1900: month 3 of 2004 becomes 2 and 104.
    out->tm_mon = date->wMonth - 1;
    out->tm_year = date->wYear - 1900;
    // The day of the year is not worked out, so formats that use it would be wrong.
    out->tm_yday = 0;
    out->tm_isdst = 0;
}

// Returns null when the path is empty or the file is refused; otherwise the caller owns the stream
// and closes it with shutDownLogFile.
FILE* setUpLogFile(const char* path) {
    if (!path || !*path) return nullptr;
    // The log is often asked for in a folder others can write: a link planted in
    // its place is not followed, and a file already there that someone else owns
    // (a FIFO, a hard link to another's file) is left as it is. Only then is it
    // emptied.
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat st {};
    // The checks run on the open descriptor, not on the path, so the file cannot be swapped
    // between check and use. The order matters: the owner is compared before ftruncate destroys
    // anything. Only regular files are emptied, and non-blocking mode is switched off last so that
    // later log writes wait as usual.
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() ||
        (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    // Mode "w" does not truncate in fdopen. On success the stream owns the descriptor; on failure
    // it still has to be closed here.
    FILE* f = fdopen(fd, "w");
    if (!f) close(fd);
    return f;
}

void shutDownLogFile(FILE* stream) {
    if (stream) fclose(stream);
}

// Returns a pointer into `path`, valid only as long as the path is. "/a/b" gives "b", and a path
// ending in a slash gives an empty name.
const char* getFileNamePtr(const char* path) {
    if (!path) return "";
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

std::string addFileNameToPath(const char* directory, const char* name) {
    std::string n = name ? name : "";
    // Drops one leading slash, so that the join below does not double it.
    if (!n.empty() && n[0] == '/') n.erase(0, 1);
    if (!directory) return n;
    std::string d = directory;
    size_t last = d.rfind('/');
    // "/tmp" with "x" gets a slash, "/tmp/" with "x" does not. With an empty name "/tmp" stays as
    // it is, while "tmp", having no slash at all, becomes "tmp/".
    bool slash = last == std::string::npos || (last != d.size() - 1 && !n.empty());
    return d + (slash ? "/" : "") + n;
}

// Shows the file being scanned in the way the display level asks for. A null path wipes what the
// spinner or name display left on the line. The file is marked as reported even when nothing is
// shown.
void reportProgress(const VeskOptions& options, ScanRun& run, FileScan& file, const char* path) {
    file.fileReported = true;
    std::string shown;
    bool haveShown = path != nullptr;
    if (path) {
        shown = path;
        // Files reached through a link are shown under the link's path: with target "/data" and
        // link "/home/l", "/data/a" appears as "/home/l/a". A path that does not start with the
        // target has no such form, and the every-name display then leaves it out.
        if (!file.linkPath.empty()) {
            size_t n = file.linkTarget.size();
            if (shown.compare(0, n, file.linkTarget) == 0)
                shown = file.linkPath + shown.substr(n);
            else
                haveShown = false;
        }
    }
    switch (options.displayLevel) {
        case kDisplayNotSet:
        case kDisplaySpinner:
            if (!options.stdoutIsTerminal) break;
            if (path) {
                // The index runs 0, 1, 2, 3 and back to 0, matching the four characters; the
                // carriage return lets the next one overwrite it.
                run.spinnerIndex = run.spinnerIndex >= 3 ? 0 : run.spinnerIndex + 1;
                fprintf(stderr, "%c\r", "/-\\|"[run.spinnerIndex]);
            } else {
                fputs(" \r", stderr);
            }
            break;
        case kDisplayName: {
            if (path) {
                // Elapsed time is shown as minutes and seconds; 75 seconds gives 01:15, and
                // minutes simply go on past 59.
                long secs = static_cast<long>(time(nullptr) - run.startTime);
                std::string last = zelmorEscapeName(getFileNamePtr(path));
                int len = fprintf(stderr, "%02ld:%02ld %s", secs / 60, secs % 60, last.c_str());
                // A failed fprintf returns a negative number, which would become a huge length as
                // unsigned.
                U32 shownLen = len > 0 ? static_cast<U32>(len) : 0;
                // Blanks cover the tail of a longer line before: after 20 characters, a line of 12
                // is followed by 8 blanks.
                for (U32 i = shownLen; i < run.lastNameLength; ++i) fputc(' ', stderr);
                fputc('\r', stderr);
                run.lastNameLength = shownLen;
            } else {
                // The stored length already includes the time, so these blanks clear at least the
                // whole last line.
                fputs("      ", stderr);
                for (U32 i = 0; i < run.lastNameLength; ++i) fputc(' ', stderr);
                fputc('\r', stderr);
                run.lastNameLength = 0;
            }
            break;
        }
        case kDisplayEveryName:
            if (!haveShown) break;
            if (options.showFileDetails && file.fileDetailsKnown) {
                std::string details = zelmorGetFileDetails(options, file, kDetailsOfFile);
                if (options.machineReadableLog)
                    PRINTF_MRLOG_INFO(options, 0, kRecordProductInformation, stderr,
                                      "\"file permissions\",\"%s\",\"%s\"\n", details.c_str(),
                                      zelmorEscapeName(shown).c_str());
                else
                    PRINTF(options, 0, stderr, vskMsg[kMsgTabLineWithDetail],
                           zelmorEscapeName(shown).c_str(), zelmorEscapeName(details).c_str());
            } else {
                // The device's object name replaces the path only when the options ask for it, no
                // file details are known and the name is not empty.
                const std::string& name =
                    options.useDeviceName && !file.fileDetailsKnown && !file.objectName.empty()
                        ? file.objectName
                        : shown;
                if (options.machineReadableLog)
                    PRINTF_MRLOG_FILE_SCANNED(options, 0, stderr, "\"%s\"\n",
                                              zelmorEscapeName(name).c_str());
                else
                    PRINTF(options, 0, stderr, vskMsg[kMsgTabLine], zelmorEscapeName(name).c_str());
            }
            break;
        default:
            break;
    }
    fflush(stderr);
}

namespace {

// Ties an engine result to its two forms of output. Both the message and the record take one
// string, the escaped path. The counter is a pointer to a ScanRun member, null when the result has
// no count of its own.
struct CodeRow {
    HRESULT code;
    MessageId message;
    const char* record;
    U32 ScanRun::*counter;
};

// Results that need only a path in their text belong here; one that is missing is reported as
// unexpected, with its code.
const CodeRow kCodeRows[] = {
    {ZELMOR_E_OUTOFMEMORY, kMsgCheckOutOfMemory, "\"out of memory\",\"%s\"\n", nullptr},
    {ZELMOR_E_OUT_OF_DISK, kMsgCheckOutOfDiskSpace, "\"out of disk space\",\"%s\"\n", nullptr},
    {ZELMOR_TESK_E_VIRUS_SCAN_FAILED, kMsgCheckScanFailed, "\"virus scan fail\",\"%s\"\n", nullptr},
    {ZELMOR_TESK_E_FORMAT_NOT_SUPPORTED, kMsgCheckFormatNotSupported,
     "\"format not supported\",\"%s\"\n", nullptr},
    {ZELMOR_TESK_E_COULD_NOT_OPEN, kMsgCouldNotOpen, "\"failed to open\",\"%s\"\n", nullptr},
    {ZELMOR_TESK_E_COMPRESSED, kMsgCheckCompressed, "\"compressed\",\"%s\"\n",
     &ScanRun::compressedFiles},
    {ZELMOR_TESK_E_PASSWORD, kMsgCheckPasswordProtected, "\"password protected\",\"%s\"\n",
     &ScanRun::encryptedFiles},
    {ZELMOR_TESK_E_CORRUPT, kMsgCheckCorrupt, "\"corrupt\",\"%s\"\n", nullptr},
    {ZELMOR_TESK_E_MULTI_VOLUME, kMsgCheckMultiVolume, "\"part of multi volume archive\",\"%s\" \n",
     nullptr},
    {ZELMOR_TESK_E_ZIP_BOMB, kMsgCheckZipBomb, "\"zip bomb\",\"%s\"\n", nullptr},
    {ZELMOR_TESK_E_NESTED_TOO_DEEP, kMsgCheckNestedTooDeep,
     "\"archive files nested too deeply\",\"%s\"\n", nullptr},
};

}  // namespace

// Reports one failed check and counts it. All output is marked important, so silent display does
// not hide it. A null path is shown as an empty name.
void translateTESKcodeToMessage(const VeskOptions& options, ScanRun& run, HRESULT result,
                                const char* path) {
    const char* p = path ? path : "";
    std::string safe = zelmorEscapeName(p);
    // The result is signed, and widening a negative one straight to a 64-bit unsigned long would
    // print extra leading f digits; going through U32 keeps it at eight.
    U32 code = static_cast<U32>(result);
    bool mr = options.machineReadableLog;
    // Kept out of the table because its record goes out under another id,
    // kRecordProductInformation.
    if (result == ZELMOR_TESK_S_BAD_TEMP_DIR) {
        if (mr)
            PRINTF_MRLOG_INFO(options, 1, kRecordProductInformation, stdout,
                              "\"error\",\"invalid temporary directory\",\"%s\"\n", safe.c_str());
        else
            PRINTF(options, 1, stdout, vskMsg[kMsgCheckBadTempDir], safe.c_str());
    } else {
        const CodeRow* row = nullptr;
        // The search does not stop at a hit, so if a code stood in two rows the later one would
        // win.
        for (const CodeRow& r : kCodeRows)
            if (r.code == result) row = &r;
        if (row) {
            if (mr)
                PRINTF_MRLOG_INFO(options, 1, kRecordErrorWarning, stdout, row->record,
                                  safe.c_str());
            else
                PRINTF(options, 1, stdout, vskMsg[row->message], safe.c_str());
            // Counted in both output forms, and in addition to the general error count below.
            if (row->counter) ++(run.*(row->counter));
        } else if (mr) {
            PRINTF_MRLOG_INFO(options, 1, kRecordErrorWarning, stdout,
                              "\"unexpected error [0x%08lx]\",\"%s\"\n",
                              static_cast<unsigned long>(code), safe.c_str());
        } else {
            PRINTF(options, 1, stdout, vskMsg[kMsgCheckUnexpectedError], safe.c_str(),
                   static_cast<unsigned long>(code));
        }
    }
    // With ignoreCouldNotOpen set, a file that cannot be opened is still reported but does not
    // count as an error.
    if (!(result == ZELMOR_TESK_E_COULD_NOT_OPEN && options.ignoreCouldNotOpen)) ++run.errors;
}

// Maps a subtype to its label by adding it to a first index. Subtypes 0 to 5 follow directly,
// while 6 and 7 skip one entry, so 6 lands at first + 7. The range 10 to 29 uses offsets 0 to 19
// of the application labels. The rest, such as 8, 9 or 30, gets the unknown label.
const char* translateSubType(U32 subtype) {
    if (subtype <= 7)
        return vskMsg[kMsgPuaSubtypeFirst + static_cast<int>(subtype) + (subtype >= 6 ? 1 : 0)];
    if (subtype >= 10 && subtype <= 29)
        return vskMsg[kMsgPuaApplicationFirst + static_cast<int>(subtype) - 10];
    return vskMsg[kMsgPuaSubtypeUnknown];
}

// Prints the engine's settings, one per line with name, type and value. Only a missing engine or
// an enumerator that cannot be obtained or reset makes it fail; trouble with a single setting is
// printed and the listing goes on.
HRESULT ListConfigs(VeskInfo* ctx) {
    // Default options, so that the error for a null context can still be printed.
    const VeskOptions none;
    const VeskOptions& options = ctx ? ctx->options : none;
    // Both formats must take exactly one unsigned long. Callers cast the result to U32 first, so
    // that a negative code is not sign-extended.
    auto error = [&](const char* plain, const char* record, unsigned long code) {
        if (options.machineReadableLog)
            PRINTF_MRLOG_INFO(options, 0, kRecordProductInformation, stdout, record, code);
        else
            PRINTF(options, 0, stdout, plain, code);
    };
    if (!ctx || !ctx->engine) {
        if (options.machineReadableLog)
            PRINTF_MRLOG_INFO(
                options, 0, kRecordProductInformation, stdout,
                "\"error\",\" ERROR: ListConfigs() called with incorrect parameters\"\n");
        else
            PRINTF(options, 0, stdout, "ERROR: ListConfigs() called with incorrect parameters.\n");
        return ZELMOR_E_UNEXPECTED;
    }
    ITESK4* e = ctx->engine.get();
    PRINTF(options, 0, stdout, "\n");
    IEnum* raw = nullptr;
    HRESULT r = e->lpVtbl->GetConfigEnumerator(e, &ZELMOR_IID_ENUM_ENGINECONFIG,
                                               reinterpret_cast<void**>(&raw));
    if (r < 0) {
        error("ERROR: Could not get ConfigEnumerator [0x%08lx].\n",
              "\"error\",\" ERROR: Could not get ConfigEnumerator [0x%08lx].\" \n",
              static_cast<U32>(r));
        return r;
    }
    ComRef<IEnum> en(raw);
    r = en->lpVtbl->Reset(en.get());
    if (r < 0) {
        error("ERROR: Failed to reset configuration enumerator [0x%08lx].\n",
              "\"error\",\" ERROR: Failed to reset configuration enumerator [0x%08lx].\" \n",
              static_cast<U32>(r));
        return r;
    }
    for (;;) {
        void* item = nullptr;
        U32 got = 0;
        // Anything but success with exactly one item ends the listing, and the function still
        // returns ZELMOR_S_OK.
        if (en->lpVtbl->Next(en.get(), 1, &item, &got) != 0 || got != 1) break;
        ComRef<IEngineConfig> entry(static_cast<IEngineConfig*>(item));
        if (!entry) {
            if (options.machineReadableLog)
                PRINTF_MRLOG_INFO(
                    options, 0, kRecordProductInformation, stdout,
                    "\"error\",\" ERROR: DescribeConfig() called with incorrect parameters.\"\n");
            else
                PRINTF(options, 0, stdout,
                       "ERROR: DescribeConfig() called with incorrect parameters.\n");
            continue;
        }
        char name[100];
        U32 type = 0;
        r = entry->lpVtbl->GetName(entry.get(), sizeof name, name, nullptr);
        if (r < 0) {
            error("ERROR: Couldn't get option name [0x%08lx].\n",
                  "\"error\",\" ERROR: Couldn't get option name [0x%08lx].\" \n",
                  static_cast<U32>(r));
            continue;
        }
        // The type has to be known first, because GetConfigValue is asked for the value by name
        // and type.
        r = entry->lpVtbl->GetType(entry.get(), &type);
        if (r < 0) {
            error("ERROR: Couldn't get size [0x%08lx].\n",
                  "\"error\",\" ERROR: Couldn't get size [0x%08lx].\" \n", static_cast<U32>(r));
            continue;
        }
        char value[100];
        r = e->lpVtbl->GetConfigValue(e, name, type, sizeof value, value, nullptr);
        if (r < 0) {
            if (options.machineReadableLog)
                PRINTF_MRLOG_INFO(
                    options, 0, kRecordProductInformation, stdout,
                    "\"error\",\" ERROR: Could not get current value of '%s' [0x%08lx].\" \n", name,
                    static_cast<unsigned long>(static_cast<U32>(r)));
            else
                PRINTF(options, 0, stdout,
                       "ERROR: Could not get current value of '%s' [0x%08lx].\n", name,
                       static_cast<unsigned long>(static_cast<U32>(r)));
            continue;
        }
        // Settings go out as plain lines even when the log is machine-readable; only the errors
        // have a record form. Being unimportant, they are dropped at silent display level.
        PRINTF(options, 0, stdout, "%-24s [%ld] : %s\n", name, static_cast<long>(type), value);
    }
    return ZELMOR_S_OK;
}

// Prints a run of table entries, both ends included, in table order. The texts go through "%s" so
// that a percent sign in the help is not read as a conversion, and they are marked important so
// that silent display still shows them.
void printShortUsage(const VeskOptions& options) {
    for (int i = kMsgShortUsageFirst; i <= kMsgShortUsageLast; ++i)
        PRINTF(options, 1, stdout, "%s", vskMsg[i]);
}

// Works like printShortUsage over its own range, so a help text placed between the two bounds in
// the table is printed without a change here.
void printFullHelp(const VeskOptions& options) {
    for (int i = kMsgFullHelpFirst; i <= kMsgFullHelpLast; ++i)
        PRINTF(options, 1, stdout, "%s", vskMsg[i]);
}

}  // namespace scanner
