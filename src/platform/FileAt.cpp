// Folders opened one name at a time, links followed only where the rule allows.
#include "platform/FileAt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/core/UniqueFd.h"

namespace {

using foundation::UniqueFd;

// The kernel's own bound on links in one look-up.
constexpr int kMaxLinks = 40;
// A link's text is a path: PATH_MAX bounds what the kernel would follow.
constexpr size_t kMaxLinkText = 4096;

UniqueFd duplicate(int fd) {
    return UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// `path` from the folder `start` (held, O_PATH or open); the folder reached, or
// an empty descriptor with errno set. `links` counts down the links followed.
UniqueFd walk(UniqueFd start, const char* path, int& links) {
    UniqueFd cur = std::move(start);
    if (path[0] == '/') cur.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const char* p = path;
    while (cur) {
        while (*p == '/') ++p;
        if (!*p) return cur;
        const char* end = strchrnul(p, '/');
        const std::string name(p, static_cast<size_t>(end - p));
        p = end;
        if (name == ".") continue;
        UniqueFd next(openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!next || fstat(next.get(), &st) != 0) return UniqueFd();
        if (S_ISDIR(st.st_mode)) {
            cur = std::move(next);
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            errno = ENOTDIR;
            return UniqueFd();
        }
        if (--links < 0) {
            errno = ELOOP;
            return UniqueFd();
        }
        // The text of the very link examined, read through its own descriptor.
        char* text = zelmorReadLinkAt(next.get(), "");
        if (!text) return UniqueFd();
        UniqueFd from = duplicate(cur.get());
        UniqueFd target = from ? walk(std::move(from), text, links) : UniqueFd();
        free(text);
        struct stat to {};
        if (!target || fstat(target.get(), &to) != 0) return UniqueFd();
        if (!zelmorLinkMayBeFollowed(&st, &to)) {
            errno = ELOOP;
            return UniqueFd();
        }
        cur = std::move(target);
    }
    return cur;
}

}  // namespace

extern "C" {

int zelmorLinkMayBeFollowed(const struct stat* link, const struct stat* target) {
    if (!link || !target) return 0;
    return link->st_uid == 0 || link->st_uid == target->st_uid;
}

int zelmorOpenFolderAt(int at, const char* path, int flags) {
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    UniqueFd start =
        at == AT_FDCWD ? UniqueFd(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) : duplicate(at);
    if (!start) return -1;
    int links = kMaxLinks;
    UniqueFd folder = walk(std::move(start), path, links);
    if (!folder) return -1;
    if ((flags & O_PATH) != 0) return folder.release();
    // Reopened as what it already is: "." never leaves the folder held.
    return openat(folder.get(), ".", O_DIRECTORY | O_CLOEXEC | flags);
}

char* zelmorReadLinkAt(int dir, const char* name) {
    // Links under /proc report a size of 0, and a link may change between a stat
    // and the read: the buffer grows until the text fits.
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = readlinkat(dir, name, buf.data(), buf.size());
        if (n < 0) return nullptr;
        if (static_cast<size_t>(n) < buf.size()) {
            if (n == 0) {
                errno = ENOENT;
                return nullptr;
            }
            return strndup(buf.data(), static_cast<size_t>(n));
        }
        if (buf.size() > kMaxLinkText) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        buf.resize(buf.size() * 2);
    }
}

int zelmorRstAccTimeFd(int fd, const struct stat* info) {
    if (fd < 0 || !info) return 0;
    struct timespec times[2] = {{info->st_atime, 0}, {info->st_mtime, 0}};
    return futimens(fd, times) == 0;
}

}  // extern "C"
