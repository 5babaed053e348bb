/*
 * Builds the quarantine bin's directories under the spool location, and opens the directory a file
 * is to be restored into. The bin side extends one path string part by part, creating each level,
 * and copies the result out only when every step succeeded. The restore side walks descriptor by
 * descriptor instead, so each level is looked up relative to the one already opened and not
 * through the whole path again.
 */
#include "quarantine/cellarn/BinLocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/core/Paths.h"
#include "platform/Locations.h"

namespace {

constexpr size_t kMaxPart = 1024;
// The bin directories hold quarantined malware: only their owner may enter them.
constexpr U32 kAppDataMode = 0700;

// Adds no separator, so the parts must bring their own: "a/" then "b" nests, "a" then "b" gives
// "ab". Code 19 (already exists) passes only if a directory is there.
bool appendAndCreate(std::string& path, const char* part) {
    path += part;
    int r = TESKplatCreateDirectory(path.c_str(), kAppDataMode);
    return r == 0 || (r == 19 && TESKplatGetFileStatus(path.c_str()) == TESKPLAT_FILE_DIRECTORY);
}

}  // namespace

extern "C" {

int TESKplatCreateDirectory(const char* path, U32 mode) {
    if (!path) return 140;
    if (::mkdir(path, static_cast<mode_t>(mode)) == 0) return 0;
    switch (errno) {
        case ENOENT:
            return 138;
        case EACCES:
        case EPERM:
            return 22;
        case EEXIST:
            return 19;
        default:
            return 140;
    }
}

HRESULT TESKplatCreateAppDataDir(const TCHAR* first, const TCHAR* second, TCHAR* out, U32 size) {
    if (!out || size == 0) return ZELMOR_E_INVALIDARG;
    size_t firstLen = first ? strlen(first) : 0, secondLen = second ? strlen(second) : 0;
    if (firstLen >= kMaxPart || secondLen >= kMaxPart) return ZELMOR_E_INVALIDARG;
    std::string path = foundation::paths::get(foundation::paths::Location::Spool) + "/";
    // Both tests run before anything is created, so a short buffer leaves no directories behind.
    // Lengths 5 and 3 need at least 22 bytes by the first test; the second makes the copy below
    // fit with its terminator.
    if (size < firstLen + 1 + secondLen + 1 + 12 || size < path.size() + firstLen + secondLen + 1)
        return ZELMOR_TESK_ERROR_BUFFER_TOO_SMALL;
    if (TESKplatGetFileStatus(path.c_str()) != TESKPLAT_FILE_DIRECTORY) return ZELMOR_E_UNEXPECTED;
    if (second) {
        if (first && !appendAndCreate(path, first)) return ZELMOR_E_UNEXPECTED;
        if (!appendAndCreate(path, second)) return ZELMOR_E_UNEXPECTED;
    }
    memcpy(out, path.c_str(), path.size() + 1);
    return ZELMOR_S_OK;
}

HRESULT TESKplatEnsureDefaultBinLocation(TCHAR* out, U32 size) {
    return TESKplatCreateAppDataDir(DefaultCellarnDir1, DefaultCellarnDir2, out, size);
}

}  // extern "C"

namespace cellarn {

namespace {

// A level that exists is entered without following a link, unless root owns the
// link: whoever owns any other link on the way would choose where the file lands.
int openExistingLevel(int parent, const char* part) {
    int fd = ::openat(parent, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A link refused by O_NOFOLLOW may show up as either error; a plain file also gives ENOTDIR
    // and is turned away by the S_ISLNK test.
    if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR)) return fd;
    struct stat link {};
    if (::fstatat(parent, part, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode) ||
        link.st_uid != 0) {
        // Must not be ENOENT, which would make the caller create the level.
        errno = ELOOP;
        return -1;
    }
    return ::openat(parent, part, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

foundation::UniqueFd openRestoreDirectory(const std::string& dir) {
    using foundation::UniqueFd;
    // A recorded directory names where the file was; one that climbs is refused.
    for (size_t pos = 0; pos <= dir.size();) {
        size_t end = dir.find('/', pos);
        if (end == std::string::npos) end = dir.size();
        // Whole parts are compared: "/a/../b" is refused, "/a..b" passes.
        if (dir.compare(pos, end - pos, "..") == 0) {
            errno = EINVAL;
            return UniqueFd();
        }
        pos = end + 1;
    }
    const bool absolute = !dir.empty() && dir.front() == '/';
    UniqueFd cur(::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    size_t pos = 0;
    while (cur && pos <= dir.size()) {
        size_t end = dir.find('/', pos);
        if (end == std::string::npos) end = dir.size();
        const std::string part = dir.substr(pos, end - pos);
        pos = end + 1;
        // "/a//b/." opens just a and b; an empty dir yields the working directory.
        if (part.empty() || part == ".") continue;
        int next = openExistingLevel(cur.get(), part.c_str());
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(cur.get(), part.c_str(), 0777) == 0) {
                // O_NOFOLLOW again, since the new directory could have been replaced by a link
                // before this open.
                next = ::openat(cur.get(), part.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            } else if (errno == EEXIST) {
                // Another process made the level first, so it gets the same link check as any
                // existing one.
                next = openExistingLevel(cur.get(), part.c_str());
            }
        }
        // The child becomes the parent of the next lookup; a failed open leaves cur empty and ends
        // the walk, while levels already created stay.
        cur.reset(next);
    }
    return cur;
}

}  // namespace cellarn
