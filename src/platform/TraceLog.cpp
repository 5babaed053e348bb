// The process-wide trace. Lines go to standard output or to a rotating set of
// files "<base>_<pid>_<nn>.log": a new file every 20,000 lines, 100 files, then the
// counter wraps and file 00 is appended to again.
#include "platform/TraceLog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/PlatInternal.h"

using namespace platform_internal;

extern "C" {
volatile int KORLogLevel = 0;
KORLogFunction KORLogFn = KORLog;
}

namespace {

constexpr size_t kMessageMax = 1022;

// Initialisation, the file name and the user count are changed by the store from
// several threads at once, so they are guarded; the current stream and both
// counters are guarded by the rotation mutex, which every line takes so that no
// line is written into a file that another thread is closing.
std::mutex g_stateLock;
bool g_initialised = false;
int g_users = 0;
std::string g_fileName;
bool g_haveFileName = false;
FILE* g_stream = nullptr;
int g_lineCounter = -1;
int g_fileCounter = -1;
TESKplatMutex g_rotation = TESKPLAT_NO_MUTEX;

std::string envName(const char* suffix) {
    std::string name = "TESKLOGGING_";
    return name + suffix;
}

int levelFromEnvironment() {
    const char* text = getenv(envName("LEVEL").c_str());
    if (!text) return 0;
    long v = strtol(text, nullptr, 10);
    if (v < 0) return 0;
    if (v > 9) return 9;
    return static_cast<int>(v);
}

void lockRotation() {
    if (g_rotation != TESKPLAT_NO_MUTEX) lockMutexUntraced(g_rotation);
}
void unlockRotation() {
    if (g_rotation != TESKPLAT_NO_MUTEX) unlockMutexUntraced(g_rotation);
}

void closeLogFileLocked() {
    if (g_stream && g_stream != stdout) fclose(g_stream);
    g_stream = nullptr;
}

// Caller holds g_stateLock.
void setLogFileLocked(const char* name) {
    lockRotation();
    closeLogFileLocked();
    if (name) {
        g_fileName = name;
        g_haveFileName = true;
        g_lineCounter = -1;
        g_fileCounter = -1;
    } else {
        g_fileName.clear();
        g_haveFileName = false;
        g_stream = stdout;
    }
    unlockRotation();
}

void initialiseLocked() {
    if (g_initialised) return;
    const char* file = getenv(envName("FILE").c_str());
    g_rotation = openMutexUntraced();
    KORLogLevel = levelFromEnvironment();
    if (file) {
        setLogFileLocked(file);
    } else {
        g_haveFileName = false;
        g_stream = stdout;
    }
    g_initialised = true;
}

void ensureInitialised() {
    std::lock_guard<std::mutex> lock(g_stateLock);
    initialiseLocked();
}

void writeLine(FILE* f, int level, const char* message) {
    char stamp[32];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    if (strftime(stamp, sizeof stamp, "%y%m%d/%H%M%S ", &local) == 0) stamp[0] = 0;
    fprintf(f, "%s%2.2lu %lX %s\n", stamp, static_cast<unsigned long>(level), threadId(), message);
    fflush(f);
}

// Caller holds the rotation mutex. Opens the next file of the set; on failure the
// old file stays in use, and with no old file the attempt is repeated on the next
// line instead of writing into a stream that does not exist.
void rotateLocked() {
    int next = (g_fileCounter + 1) % KORLOG_FILES;
    char name[4096];
    snprintf(name, sizeof name, "%s_%d_%.2d.log", g_fileName.c_str(), static_cast<int>(getpid()),
             next);
    FILE* f = fopen(name, "ab");
    if (f) {
        g_fileCounter = next;
        if (g_stream && g_stream != stdout) {
            fputs("Close\n", g_stream);
            fflush(g_stream);
            fclose(g_stream);
        }
        g_stream = f;
        return;
    }
    int error = errno;
    if (g_stream && g_stream != stdout) {
        g_fileCounter = next;
        fprintf(g_stream, "Unable to open next log file (errno = %d) -- Continuing with this one\n",
                error);
        fflush(g_stream);
    } else {
        fprintf(stderr, "Unable to open log file %s (errno = %d)\n", name, error);
        g_lineCounter = -1;
    }
}

}  // namespace

extern "C" {

void KORLog_Initialise(void) {
    ensureInitialised();
}

void KORLog(int level, const char* format, ...) {
    ensureInitialised();
    char message[kMessageMax + 1];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);

    lockRotation();
    if (g_haveFileName && g_stream != stdout) {
        g_lineCounter = (g_lineCounter + 1) % KORLOG_LINES_PER_FILE;
        if (g_lineCounter == 0) rotateLocked();
    }
    FILE* out = g_stream;
    if (!g_haveFileName && out != stdout) out = nullptr;
    // A file that could not be opened at all: keep the line on standard error.
    if (!out && g_haveFileName) out = stderr;
    if (out) writeLine(out, level, message);
    unlockRotation();
}

void KORLog_SetLoggingLevel(int level) {
    ensureInitialised();
    KORLogLevel = level;
    KORLogFn(1, "Setting log level to %d", level);
}

void KORLog_SetLogFile(const char* name) {
    std::lock_guard<std::mutex> lock(g_stateLock);
    initialiseLocked();
    KORLogFn = KORLog;
    setLogFileLocked(name);
}

void KORLog_SetLogFunction(KORLogFunction fn) {
    ensureInitialised();
    KORLogFn = fn ? fn : KORLog;
}

int KORLog_AddRef(void) {
    std::lock_guard<std::mutex> lock(g_stateLock);
    return ++g_users;
}

int KORLog_Release(void) {
    std::lock_guard<std::mutex> lock(g_stateLock);
    if (g_users > 0) --g_users;
    if (g_users > 0) return g_users;
    lockRotation();
    if (g_stream && g_stream != stdout) {
        writeLine(g_stream, 0, "**** End of Log");
        fclose(g_stream);
    }
    g_stream = nullptr;
    unlockRotation();
    closeMutexUntraced(&g_rotation);
    g_rotation = TESKPLAT_NO_MUTEX;
    g_fileName.clear();
    g_haveFileName = false;
    KORLogLevel = 0;
    g_initialised = false;
    return 0;
}

}  // extern "C"
