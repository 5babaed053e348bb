/*
 * Creates, renames and removes folders with plain system calls, turning their outcome into small
 * integers. Removal goes through removeContents, which empties an open folder by descriptor and
 * recurses into subfolders; the caller then removes the emptied folder itself. lk_url_temporary
 * builds on lk_url_create for the final mode, and lk_url_remove_stale later clears what such runs
 * left behind. Folders are opened through openFolderNoFollow, which fails on a link in the last
 * path part.
 */
#include "autoupdate/base/Folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "foundation/core/UniqueFd.h"

namespace autoupdate {

namespace {

// An embedded NUL is refused because c_str() would cut the path there and the call would act on
// another one.
bool fits(const std::string& path) {
    return !path.empty() && path.size() <= kMaxFolderPath && path.find('\0') == std::string::npos;
}

foundation::UniqueFd openFolderNoFollow(int at, const char* name) {
    return foundation::UniqueFd(
        ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Removes everything inside the open folder `dir`, reading it once. Entries are
// named relative to `dir`, so a folder swapped for a link meanwhile is never
// entered: the link itself is removed.
int removeContents(int dir) {
    // closedir also closes the descriptor it was given, so the stream gets a duplicate and `dir`
    // stays open for the unlinkat and openat calls.
    int copy = ::dup(dir);
    if (copy < 0) return -1;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return -1;
    }
    int result = 0;
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        bool folder = e->d_type == DT_DIR;
        // Whatever is not known to be a folder is unlinked first. EISDIR, or EPERM on an entry of
        // unknown type, means it may be a folder after all and leads on to the descent.
        if (!folder && ::unlinkat(dir, name, 0) == 0) continue;
        if (!folder && errno != EISDIR && !(e->d_type == DT_UNKNOWN && errno == EPERM)) {
            result = -1;
            break;
        }
        foundation::UniqueFd child = openFolderNoFollow(dir, name);
        if (!child || removeContents(child.get()) != 0 ||
            ::unlinkat(dir, name, AT_REMOVEDIR) != 0) {
            result = -1;
            break;
        }
        // A failed unlinkat above may have left errno set, which the check after the loop would
        // take for a readdir error.
        errno = 0;
    }
    if (result == 0 && errno != 0) result = -1;
    ::closedir(d);
    return result;
}

}  // namespace

int lk_url_create(const std::string& folder) {
    if (!fits(folder)) return 1;
    if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) return 1;
    // mkdir's mode passes through the umask, and an existing folder keeps its own:
    // set it on the folder itself.
    foundation::UniqueFd fd = openFolderNoFollow(AT_FDCWD, folder.c_str());
    if (!fd || ::fchmod(fd.get(), kFolderMode) != 0) return 1;
    return 0;
}

int lk_url_rename(const std::string& from, const std::string& to) {
    if (!fits(from) || !fits(to)) return 1;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return 1;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : 1;
}

int deleteDirectory(const std::string& path) {
    // One unlink settles files, links and missing paths; EISDIR or EPERM suggests a folder, which
    // has to be emptied before rmdir.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
    if (errno != EISDIR && errno != EPERM) return -1;
    foundation::UniqueFd dir = openFolderNoFollow(AT_FDCWD, path.c_str());
    if (!dir) return -1;
    int result = removeContents(dir.get());
    dir.reset();
    if (result != 0) return result;
    return ::rmdir(path.c_str()) == 0 ? 0 : -1;
}

int lk_url_remove(const std::string& path) {
    if (!fits(path)) return 1;
    return deleteDirectory(path) == 0 ? 0 : 1;
}

int lk_url_remove_stale(const std::string& pattern) {
    constexpr std::string_view kTemplate = "XXXXXX";
    std::string_view p = pattern;
    size_t slash = p.rfind('/');
    if (!fits(pattern) || slash == std::string_view::npos || !p.ends_with(kTemplate)) return 0;
    const std::string parent(p.substr(0, slash == 0 ? 1 : slash));
    // The template holds no slash, so the last slash lies before it and the length cannot go below
    // zero: "/tmp/upd.XXXXXX" has 15 bytes and its slash at 4, giving 15 - 4 - 1 - 6 = 4, "upd.".
    const std::string_view prefix = p.substr(slash + 1, p.size() - slash - 1 - kTemplate.size());
    // What mkdtemp puts in place of the template.
    auto made = [&](std::string_view name) {
        if (name.size() != prefix.size() + kTemplate.size() || !name.starts_with(prefix))
            return false;
        for (char c : name.substr(prefix.size()))
            if (!isalnum(static_cast<unsigned char>(c))) return false;
        return true;
    };
    foundation::UniqueFd dir = openFolderNoFollow(AT_FDCWD, parent.c_str());
    if (!dir) return 0;
    int copy = ::dup(dir.get());
    DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!d) {
        if (copy >= 0) ::close(copy);
        return 0;
    }
    // Names first, removals after: the folder is not changed while it is read.
    std::vector<std::string> stale;
    while (struct dirent* e = ::readdir(d)) {
        struct stat st {};
        if (made(e->d_name) && ::fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
            stale.emplace_back(e->d_name);
    }
    ::closedir(d);
    int removed = 0;
    for (const auto& name : stale) {
        // Opened again without following links, so a name replaced by a link since the listing is
        // skipped; one failure does not stop the others.
        foundation::UniqueFd child = openFolderNoFollow(dir.get(), name.c_str());
        if (child && removeContents(child.get()) == 0 &&
            ::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) == 0)
            ++removed;
    }
    return removed;
}

int lk_url_temporary(const std::string& pattern, std::string& folder) {
    if (!fits(pattern)) return 1;
    std::string made = pattern;
    if (!::mkdtemp(made.data())) return 1;
    // mkdtemp makes the folder with mode 0700; lk_url_create accepts it as existing and sets 0755.
    if (lk_url_create(made) != 0) {
        ::rmdir(made.c_str());
        return 1;
    }
    folder = std::move(made);
    return 0;
}

}  // namespace autoupdate
