/*
 * Turns path-table entries into lasting C strings, answers questions about file status and age,
 * and sends an on/off request over a Unix socket. The path getters pass their text through intern,
 * which owns the returned memory, so callers neither free nor change it. File times travel as
 * local-time SYSTEMTIME values: TESKplatGetSystemTimeOnFile produces them and
 * TESKplatIsFileOlderThanNDays turns them back into seconds, so both need the same time zone
 * setting.
 */
#include "platform/Locations.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "foundation/core/Paths.h"

namespace {

using foundation::paths::Location;

// Texts handed out stay valid for the life of the process; one copy is kept per
// distinct value (the root prefix may differ between calls in tests).
const char* intern(std::string text) {
    static std::mutex lock;
    static std::unordered_set<std::string> texts;
    std::lock_guard<std::mutex> guard(lock);
    // The set is node-based, so a rehash moves no string and earlier pointers stay valid as long
    // as nothing is erased. Inserting a duplicate yields the element already there.
    return texts.insert(std::move(text)).first->c_str();
}

// struct tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 become 2024 and
// 1.
void toSystemTime(const struct tm& t, SYSTEMTIME* out) {
    out->wYear = static_cast<U16>(t.tm_year + 1900);
    out->wMonth = static_cast<U16>(t.tm_mon + 1);
    out->wDayOfWeek = static_cast<U16>(t.tm_wday);
    out->wDay = static_cast<U16>(t.tm_mday);
    out->wHour = static_cast<U16>(t.tm_hour);
    out->wMinute = static_cast<U16>(t.tm_min);
    out->wSecond = static_cast<U16>(t.tm_sec);
    out->wMilliseconds = 0;
}

struct Socket {
    int fd;
    Socket() : fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    // Closes the descriptor on each early return of TESKplatKavrinControl.
    ~Socket() {
        if (fd >= 0) close(fd);
    }
};

constexpr size_t kKavrinMessageSize = 24;
constexpr int kKavrinReplyTimeoutSeconds = 5;

}  // namespace

extern "C" {

const char* TESKplatGetIdeFileLocation(void) {
    return intern(foundation::paths::get(Location::EngineIde));
}

const char* TESKplatGetMainBodyFileLocation(void) {
    return intern(foundation::paths::get(Location::VirusData));
}

const char* TESKplatGetVornIniFileLocation(void) {
    return intern(foundation::paths::get(Location::VirusData));
}

const char* TESKplatGetTmpDirectoryLocation(void) {
    // The added slash lets a caller append a file name directly.
    return intern(foundation::paths::get(Location::Temp) + "/");
}

U32 TESKplatGetTempMemory(void) {
    return 1048576;
}

int TESKplatNamespaceSupport(void) {
    return 3;
}

int TESKplatGetFileStatus(const char* path) {
    if (!path) return TESKPLAT_FILE_NULL_PATH;
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as a directory and a dangling
    // link as not found. Other stat errors also give not found.
    if (stat(path, &st) != 0) return TESKPLAT_FILE_NOT_FOUND;
    if (S_ISDIR(st.st_mode)) return TESKPLAT_FILE_DIRECTORY;
    if (S_ISREG(st.st_mode)) return TESKPLAT_FILE_REGULAR;
    return TESKPLAT_FILE_OTHER;
}

int TESKplatGetSystemTimeOnFile(const char* path, SYSTEMTIME* out) {
    if (!path || !out) return 0;
    struct stat st;
    struct tm t;
    if (stat(path, &st) != 0 || !localtime_r(&st.st_mtime, &t)) return 0;
    toSystemTime(t, out);
    return 1;
}

int TESKplatIsFileOlderThanNDays(const SYSTEMTIME* time, int n) {
    if (!time) return 0;
    struct tm t {};
    t.tm_year = time->wYear - 1900;
    t.tm_mon = time->wMonth - 1;
    t.tm_mday = time->wDay;
    t.tm_hour = time->wHour;
    t.tm_min = time->wMinute;
    t.tm_sec = time->wSecond;
    // Let the zone rules say whether summer time applied at that moment; taking it
    // as off would move summer dates by an hour.
    t.tm_isdst = -1;
    time_t then = mktime(&t);
    // A day is 86,400 seconds, not a calendar day, and n is first cut to a signed 16-bit value.
    // With n = 1, a file exactly 24 hours old already counts as older; a negative n puts the limit
    // in the future.
    time_t limit = ::time(nullptr) - static_cast<time_t>(static_cast<S16>(n)) * 86400;
    return limit >= then;
}

struct tm* TESKplatGetLocaltime(const time_t* when, struct tm* out) {
    if (!when || !out) return nullptr;
    return localtime_r(when, out);
}

int TESKplatKavrinControl(int flag) {
    Socket s;
    if (s.fd < 0) return 0;
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::string path = foundation::paths::get(Location::KavrinSocket);
    // The terminating null must fit too: with the 108 bytes of sun_path on Linux, 107 characters
    // is the longest path accepted.
    if (path.size() >= sizeof addr.sun_path) return 0;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;

    // The request code fills bytes 0-3 and the process id bytes 8-11, both in native byte order;
    // the remaining bytes stay zero.
    unsigned char message[kKavrinMessageSize] = {};
    U32 code = flag ? TESKPLAT_KAVRIN_REQUEST_ON : TESKPLAT_KAVRIN_REQUEST_OFF;
    U32 pid = static_cast<U32>(getpid());
    memcpy(message, &code, sizeof code);
    memcpy(message + 8, &pid, sizeof pid);
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
    // process.
    if (send(s.fd, message, sizeof message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof message))
        return 0;

    // The reply only tells that the request arrived; a peer that never answers
    // must not hold the caller for ever.
    struct timeval timeout {
        kKavrinReplyTimeoutSeconds, 0
    };
    setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    unsigned char reply[4];
    (void)!recv(s.fd, reply, sizeof reply, MSG_WAITALL);
    shutdown(s.fd, SHUT_RDWR);
    return 0;
}

}  // extern "C"
