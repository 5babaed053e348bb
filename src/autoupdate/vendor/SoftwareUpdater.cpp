/*
 * Decides whether two update folders differ and resets the modes in one of them. requiresUpdate
 * goes from cheap to dear: the manifests' checksums and sizes first, then a walk through both
 * trees. The walks work relative to open folder descriptors, one for each level, so an entry is
 * looked up in the folder that was listed even if a path above it is renamed meanwhile. A folder
 * or file that cannot be opened counts as a difference, which leads to an update rather than to a
 * skipped one.
 */
#include "autoupdate/vendor/SoftwareUpdater.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "autoupdate/catalogue/Catalogue.h"
#include "foundation/core/Paths.h"
#include "foundation/core/UniqueFd.h"

namespace autoupdate {

namespace {
constexpr const char* kManifestName = "manifest.dat";
constexpr mode_t kMirrorMode = 0755;
constexpr size_t kCompareBlock = 1 << 16;
}  // namespace

// The mirror is the same path as in UpdateFolders::installed(); the two have to change together.
VendorFolders VendorFolders::installed() {
    std::string cache = foundation::paths::get(foundation::paths::Location::UpdateCache);
    return {cache + "/warehouse", cache + "/warehouse/CID", cache + "/CID"};
}

SoftwareUpdater::SoftwareUpdater() {
    VendorFolders f = VendorFolders::installed();
    cacheDirectory_ = f.mirror;
    downloadDirectory_ = f.distribution;
}

bool SoftwareUpdater::requiresUpdate() const {
    uint32_t sumA = 0, sumB = 0;
    uint64_t sizeA = 0, sizeB = 0;
    int error = 0;
    if (lk_cidsync_verify(cacheDirectory_ + "/" + kManifestName, false, sumA, sizeA, error) != 0 ||
        lk_cidsync_verify(downloadDirectory_ + "/" + kManifestName, false, sumB, sizeB, error) != 0)
        return true;
    if (sumA != sumB || sizeA != sizeB) return true;
    return !foldersEqual(cacheDirectory_, downloadDirectory_);
}

namespace {

// The names in a folder (without "." and ".."), sorted; false when unreadable.
bool listFolder(int dirFd, std::map<std::string, struct stat>& out) {
    // closedir closes the descriptor it was given, so it gets a copy and the caller's stays open.
    // The copy shares its read position with the original, so a descriptor is good for one
    // listing; treesEqual and fixModes list each of theirs once.
    int copy = dup(dirFd);
    if (copy < 0) return false;
    DIR* dir = fdopendir(copy);
    if (!dir) {
        close(copy);
        return false;
    }
    bool ok = true;
    while (dirent* e = readdir(dir)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        struct stat st {};
        if (fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            break;
        }
        out.emplace(e->d_name, st);
    }
    closedir(dir);
    return ok;
}

bool sameFileContents(int dirA, int dirB, const std::string& name, off_t size) {
    foundation::UniqueFd a(openat(dirA, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    foundation::UniqueFd b(openat(dirB, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!a || !b) return false;
    std::string bufA(kCompareBlock, '\0'), bufB(kCompareBlock, '\0');
    for (off_t done = 0; done < size;) {
        ssize_t n = read(a.get(), bufA.data(), bufA.size());
        // End of file before `size` bytes means the file shrank after it was listed; that counts
        // as a difference.
        if (n <= 0) return false;
        ssize_t m = 0;
        // read may return less than asked for, and not equally for both files, so `b` is read
        // until it has the n bytes got from `a`. With full reads a size of 100000 takes a block of
        // 65536 and one of 34464.
        while (m < n) {
            ssize_t r = read(b.get(), bufB.data() + m, static_cast<size_t>(n - m));
            if (r <= 0) return false;
            m += r;
        }
        if (memcmp(bufA.data(), bufB.data(), static_cast<size_t>(n)) != 0) return false;
        done += n;
    }
    return true;
}

std::string linkTarget(int dirFd, const std::string& name) {
    char buf[4096];
    ssize_t n = readlinkat(dirFd, name.c_str(), buf, sizeof buf);
    // A single NUL byte stands for failure. No link target can contain one, so it never equals a
    // target that was read.
    return n < 0 ? std::string("\0", 1) : std::string(buf, static_cast<size_t>(n));
}

bool treesEqual(int dirA, int dirB) {
    std::map<std::string, struct stat> a, b;
    if (!listFolder(dirA, a) || !listFolder(dirB, b) || a.size() != b.size()) return false;
    // The maps are sorted by name and of equal size, so stepping through them together pairs equal
    // names; a mismatch shows a name that one side lacks.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        const std::string& name = ia->first;
        const struct stat &sa = ia->second, &sb = ib->second;
        // Only the type bits are compared: files with modes 0644 and 0755 and the same contents
        // are equal.
        if (name != ib->first || (sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) return false;
        if (S_ISREG(sa.st_mode)) {
            if (sa.st_size != sb.st_size || !sameFileContents(dirA, dirB, name, sa.st_size))
                return false;
        } else if (S_ISLNK(sa.st_mode)) {
            if (linkTarget(dirA, name) != linkTarget(dirB, name)) return false;
        } else if (S_ISDIR(sa.st_mode)) {
            int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            foundation::UniqueFd subA(openat(dirA, name.c_str(), flags));
            foundation::UniqueFd subB(openat(dirB, name.c_str(), flags));
            if (!subA || !subB || !treesEqual(subA.get(), subB.get())) return false;
        } else {
            return false;  // nothing else belongs in an update
        }
    }
    return true;
}

// Sets the mode of everything below `dirFd`; links are skipped.
bool fixModes(int dirFd) {
    std::map<std::string, struct stat> entries;
    if (!listFolder(dirFd, entries)) return false;
    for (const auto& [name, st] : entries) {
        if (S_ISLNK(st.st_mode)) continue;
        // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
        int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                    (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
        // The entry is opened without following links and changed through its
        // descriptor, so a link put in its place meanwhile is never followed.
        foundation::UniqueFd fd(openat(dirFd, name.c_str(), flags));
        if (!fd) {
            if (errno == ELOOP) continue;  // became a link
            return false;
        }
        // The mode is set before descending, since looking up entries needs search permission on
        // the folder, which 0755 grants.
        if (fchmod(fd.get(), kMirrorMode) != 0) return false;
        if (S_ISDIR(st.st_mode) && !fixModes(fd.get())) return false;
    }
    return true;
}

}  // namespace

bool foldersEqual(const std::string& a, const std::string& b) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    foundation::UniqueFd fa(open(a.c_str(), flags)), fb(open(b.c_str(), flags));
    return fa && fb && treesEqual(fa.get(), fb.get());
}

int setPermissions(const std::string& folder) {
    foundation::UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? 0 : 1;
    return fixModes(fd.get()) ? 0 : 1;
}

}  // namespace autoupdate
