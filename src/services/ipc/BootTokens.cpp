#include "services/ipc/BootTokens.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/core/HexDigit.h"
#include "foundation/core/Paths.h"
#include "services/log/Logger.h"

namespace {

using foundation::dobj::Token;

constexpr ProfileTables kDefaultTables = {
    {0x3c, 0x9a, 0x51, 0xe7, 0x08, 0xd4, 0x6f, 0xb2, 0x91, 0x2e, 0xc5, 0x7b, 0x40, 0xf8, 0x16,
     0xad},
    {0xe1, 0x47, 0xb9, 0x2c, 0x73, 0x0e, 0xd6, 0x58, 0xaa, 0x1f, 0x84, 0xc3, 0x6d, 0x35, 0xf0,
     0x9b},
};

// The setting file is a few lines; anything longer is not ours.
constexpr size_t kMaxSettingBytes = 4096;
// /proc/stat grows with the number of processors; btime sits after their lines.
constexpr size_t kMaxStatBytes = 1u << 20;

std::string settingPath() {
    return foundation::paths::under(foundation::paths::Location::Config, kProfileTablesFile);
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool parseHexTable(const std::string& text, Token& out) {
    if (text.size() != 32) return false;
    for (size_t i = 0; i < 16; ++i) {
        int hi = foundation::hexDigitValue(text[2 * i]),
            lo = foundation::hexDigitValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

bool readSmallFile(const std::string& path, size_t limit, std::string& out, int& err) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return false;
    }
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : 0;
            close(fd);
            return n == 0;
        }
        if (out.size() + static_cast<size_t>(n) > limit) {
            close(fd);
            err = EFBIG;
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

// The setting file counts only when root owns it: whoever owns it chooses the group
// that may call the system's services. A program outside the product group (the
// installer window as the desktop user) is not let read it at all: for it that is the
// normal case, not a fault of the file.
enum class SettingFile { Missing, Usable, Unreadable, NotRoots };

SettingFile inspectSetting(const std::string& path, struct stat& st, int& err) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        err = errno;
        if (err == ENOENT) return SettingFile::Missing;
        if (err == EACCES || err == EPERM) return SettingFile::Unreadable;
        return SettingFile::NotRoots;  // a link (ELOOP), a device that will not open, ...
    }
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
    close(fd);
    return ok ? SettingFile::Usable : SettingFile::NotRoots;
}

}  // namespace

ProfileTables loadProfileTables(const std::string& path) {
    std::string text;
    int err = 0;
    struct stat st {};
    SettingFile state = inspectSetting(path, st, err);
    if (state == SettingFile::Missing) return kDefaultTables;
    if (state == SettingFile::Unreadable) {
        zelmor_process_log(ZELMOR_LEVEL_NOTICE,
                           "%s: not readable by this program (%s); using the default tables",
                           path.c_str(), strerror(err));
        return kDefaultTables;
    }
    if (state == SettingFile::NotRoots) {
        zelmor_process_log(ZELMOR_LEVEL_ERR,
                           "%s: not a regular file owned by root; using the default tables and "
                           "admitting root only",
                           path.c_str());
        return kDefaultTables;
    }
    if (!readSmallFile(path, kMaxSettingBytes, text, err)) {
        if (err != ENOENT)
            zelmor_process_log(ZELMOR_LEVEL_ERR, "%s: cannot read (%s); using the default tables",
                               path.c_str(), strerror(err));
        return kDefaultTables;
    }
    auto parsed = parseProfileTables(text);
    if (!parsed) {
        zelmor_process_log(ZELMOR_LEVEL_ERR, "%s: malformed; using the default tables",
                           path.c_str());
        return kDefaultTables;
    }
    return *parsed;
}

namespace {

Token form(const Token& table, double bootTime, bool system, const ProfileTables& t) {
    auto b = static_cast<uint8_t>(static_cast<int32_t>(bootTime) & 0xff);
    Token token;
    for (size_t i = 0; i < 16; ++i) token[i] = table[i] ^ b;
    for (size_t i = 0; i < 8; ++i) token[i] ^= system ? t.system[15 - i] : t.client[i + 7];
    return token;
}

foundation::Data toData(const Token& t) {
    return foundation::Data(t.begin(), t.end());
}

}  // namespace

std::optional<ProfileTables> parseProfileTables(const std::string& text) {
    ProfileTables t{};
    bool haveSystem = false, haveClient = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) return std::nullopt;
        std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        if (key == "system-table" && parseHexTable(value, t.system))
            haveSystem = true;
        else if (key == "client-table" && parseHexTable(value, t.client))
            haveClient = true;
        else
            return std::nullopt;
    }
    if (!haveSystem || !haveClient) return std::nullopt;
    return t;
}

const ProfileTables& defaultProfileTables() {
    return kDefaultTables;
}

const ProfileTables& profileTables() {
    static const ProfileTables tables = loadProfileTables(settingPath());
    return tables;
}

std::optional<gid_t> profileGroup() {
    struct stat st {};
    int err = 0;
    if (inspectSetting(settingPath(), st, err) != SettingFile::Usable) return std::nullopt;
    return st.st_gid;
}

namespace {

// The kernel's btime is the real-time clock minus the time since boot, so it moves
// whenever the clock is set or slewed; two processes reading it a moment apart can
// disagree, and their tokens with them. The first reader of a boot therefore records
// what it read in a run-time file (emptied at each boot, writable only by root), and
// every process of that boot uses the recorded value. The record names the boot it
// belongs to, so a stale one is never taken.
constexpr const char* kBootTimeRecord = "com.zelmor.boottime";
constexpr size_t kMaxRecordBytes = 256;

std::string bootId() {
    std::string id;
    int err = 0;
    if (!readSmallFile("/proc/sys/kernel/random/boot_id", 64, id, err)) return {};
    return trim(id.substr(0, id.find('\n')));
}

bool kernelBootTime(unsigned long long& secs, int& err) {
    std::string text;
    if (!readSmallFile("/proc/stat", kMaxStatBytes, text, err)) return false;
    size_t at = text.find("\nbtime ");
    if (at == std::string::npos || sscanf(text.c_str() + at + 7, "%llu", &secs) != 1) {
        err = ENOENT;
        return false;
    }
    return true;
}

// Whether the record was written by someone this process may trust: root, which owns
// the run-time directory, or the process's own user (a record only it could write).
bool trustedOwner(uid_t owner) {
    return owner == 0 || owner == geteuid();
}

// Only a regular file counts: a FIFO would block the read, a link could point at a file
// somebody else controls.
bool readRecord(const std::string& path, const std::string& boot, unsigned long long& secs) {
    if (boot.empty()) return false;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    char text[kMaxRecordBytes + 1];
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && trustedOwner(st.st_uid)) {
        do {
            n = read(fd, text, kMaxRecordBytes);
        } while (n < 0 && errno == EINTR);
    }
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    char id[64] = {};
    return sscanf(text, "%63s %llu", id, &secs) == 2 && boot == id;
}

// Publishes `secs` for this boot unless another process did first; answers the
// value every process of the boot uses.
unsigned long long publishRecord(const std::string& path, const std::string& boot,
                                 unsigned long long secs) {
    std::string tmp = path + "." + std::to_string(getpid()) + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return secs;  // not root, or no run-time directory: use what was read
    std::string line = boot + " " + std::to_string(secs) + "\n";
    bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    unsigned long long recorded = 0;
    if (written && link(tmp.c_str(), path.c_str()) != 0 && errno == EEXIST) {
        // link() never replaces: of two first readers one record wins, and both use it.
        // rename() replaces the name itself, never what a link there points at.
        if (!readRecord(path, boot, recorded) && rename(tmp.c_str(), path.c_str()) == 0) {
            // The record was of an earlier boot; ours replaced it. Another process may
            // have done the same at once, so the file has the last word.
            if (readRecord(path, boot, recorded)) secs = recorded;
            return secs;
        }
        if (readRecord(path, boot, recorded)) secs = recorded;
    }
    unlink(tmp.c_str());
    return secs;
}

}  // namespace

double bootTimeFromRecord(const std::string& recordPath, const std::string& boot) {
    const std::string& path = recordPath;
    unsigned long long secs = 0;
    if (readRecord(path, boot, secs)) return static_cast<double>(secs);
    int err = 0;
    if (!kernelBootTime(secs, err)) {
        errno = err;
        perror("sysctl");
        return -1.0;
    }
    if (!boot.empty()) secs = publishRecord(path, boot, secs);
    return static_cast<double>(secs);
}

const std::string& thisBootId() {
    static const std::string id = bootId();
    return id;
}

double systemBootTime() {
    // Every message forms two tokens; reading the files each time cost more than the
    // bus round trip. The value is fixed for the process; only a test that moves the
    // root prefix between cases makes it look again.
    static std::mutex lock;
    static std::string cachedPath;
    static double cached = 0;
    std::string path = foundation::paths::under(foundation::paths::Location::Run, kBootTimeRecord);
    std::lock_guard<std::mutex> hold(lock);
    if (path != cachedPath) {
        cached = bootTimeFromRecord(path, thisBootId());
        cachedPath = std::move(path);
    }
    return cached;
}

Token formSystemToken(const ProfileTables& t, double bootTime) {
    return form(t.system, bootTime, true, t);
}
Token formClientToken(const ProfileTables& t, double bootTime) {
    return form(t.client, bootTime, false, t);
}

foundation::Data systemProfileData() {
    return toData(formSystemToken(profileTables(), systemBootTime()));
}
foundation::Data clientProfileData() {
    return toData(formClientToken(profileTables(), systemBootTime()));
}
