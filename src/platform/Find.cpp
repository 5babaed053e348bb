// Directory listing: the S_Find family for the quarantine store's bins, the
// zelmorFind family for the scanner's recursive walker.
#include "platform/Find.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/FileWrappers.h"
#include "platform/Strings.h"

namespace {

// VENGi_readdir_r copies a whole struct dirent into this buffer, so it may not be smaller than
// one.
constexpr size_t kScratchBytes = 520 > sizeof(struct dirent) ? 520 : sizeof(struct dirent);
constexpr size_t kMaxCapacity = 0xFFFF;

// Grows a record's path buffer to `needed` bytes; the capacity field is 16 bits,
// so a larger need is refused rather than allocated short.
bool growPath(char** path, U16* capacity, size_t needed) {
    // The old buffer is freed rather than reallocated, so its text is lost and callers write the
    // whole path anew. After a refusal the path is null and the capacity 0, which keeps the record
    // fit for another call or a free.
    if (needed <= *capacity) return true;
    free(*path);
    *path = nullptr;
    *capacity = 0;
    if (needed > kMaxCapacity) return false;
    *path = static_cast<char*>(malloc(needed));
    if (!*path) return false;
    *capacity = static_cast<U16>(needed);
    return true;
}

// `text` must not point into the buffer held in *path, which may be freed before the copy. The
// comma expression copies only once the buffer is large enough, then yields true.
bool setPath(char** path, U16* capacity, const char* text) {
    return growPath(path, capacity, strlen(text) + 1) && (strcpy(*path, text), true);
}

bool isDotOrDotDot(const char* name) {
    // Matches exactly "." and ".."; names such as ".x" or "..." are listed.
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

U16 typeOf(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return S_FIND_TYPE_FILE;
    if (S_ISDIR(st.st_mode)) return S_FIND_TYPE_DIRECTORY;
    return S_FIND_TYPE_OTHER;
}

}  // namespace

extern "C" {

// On success the record already holds the first entry, so a caller uses it before calling
// S_FindNext. The record's old path is overwritten without being freed, so a used record goes
// through S_FindFreeBuffer first. Null means an error or a directory with nothing to list.
S_FindHandle* S_FindFirst(const char* path, S_FindData* data) {
    if (!data) return nullptr;
    data->path = nullptr;
    data->capacity = 0;
    if (!path || !*path) path = "/";
    struct stat st;
    if (VENGi_stat(path, &st) != 0) return nullptr;
    // Zeroed, so that S_FindClose can clean up a handle whose later steps failed.
    auto* h = static_cast<S_FindHandle*>(calloc(1, sizeof(S_FindHandle)));
    if (!h) return nullptr;
    if (S_ISDIR(st.st_mode)) {
        h->directory = stringDuplicate(path);
        h->dir = h->directory ? opendir(path) : nullptr;
        h->scratch = h->dir ? static_cast<struct dirent*>(calloc(1, kScratchBytes)) : nullptr;
        if (h->scratch && S_FindNext(h, data) == 0) return h;
        // Nothing listed: the buffer a failed first entry left behind goes too.
        free(data->path);
        data->path = nullptr;
        data->capacity = 0;
        S_FindClose(h);
        return nullptr;
    }
    if (S_ISREG(st.st_mode)) {
        // A regular file is a listing of one entry, filled in here; S_FindNext then reports the
        // end at once.
        h->singleFile = 1;
        if (setPath(&data->path, &data->capacity, path)) {
            data->type = S_FIND_TYPE_FILE;
            return h;
        }
    }
    free(h);
    return nullptr;
}

int S_FindNext(S_FindHandle* h, S_FindData* data) {
    if (!h || !data) return -1;
    if (h->singleFile) return 1;
    if (!h->dir || !h->scratch) return -1;
    struct dirent* entry = nullptr;
    do {
        // A read error ends the listing just as the last entry does. In scanner mode
        // VENGi_readdir_r returns EINVAL, so this family lists no directory there.
        if (VENGi_readdir_r(h->dir, h->scratch, &entry) != 0 || !entry) return 1;
    } while (isDotOrDotDot(entry->d_name));
    // The 2 covers the separator and the terminator: "/var" and "log" need 4 + 3 + 2 = 9 bytes for
    // "/var/log".
    size_t needed = strlen(entry->d_name) + strlen(h->directory) + 2;
    if (!growPath(&data->path, &data->capacity, needed)) return -1;
    const char* sep = strcmp(h->directory, "/") == 0 ? "" : "/";
    snprintf(data->path, data->capacity, "%s%s%s", h->directory, sep, entry->d_name);
    struct stat st;
    // Follows links, so a link without a target gives -1. The path is already filled in and the
    // stream has moved past the entry.
    if (VENGi_stat(data->path, &st) != 0) return -1;
    data->type = typeOf(st);
    return 0;
}

// Leaves the record's path alone; S_FindFreeBuffer releases that separately.
void S_FindClose(S_FindHandle* h) {
    if (!h) return;
    if (h->dir) closedir(h->dir);
    free(h->directory);
    free(h->scratch);
    free(h);
}

// The handle is only tested for null, never read. A failed S_FindFirst returns null and leaves no
// buffer, so nothing is lost by returning early.
void S_FindFreeBuffer(S_FindHandle* h, S_FindData* data) {
    if (!h || !data) return;
    free(data->path);
    data->path = nullptr;
    data->capacity = 0;
}

// Returns a handle in three cases: a first entry, a first entry that could not be examined, and a
// directory that would not open. The last two set h->error, and only the last has a null h->dir.
// An empty directory gives null, with handle and path already released.
FindHandle* zelmorFindFirst(const char* path, FindData* data) {
    if (!data) return nullptr;
    data->path = nullptr;
    data->capacity = 0;
    if (!path || !*path) path = "/";
    if (VENGi_lstat(path, &data->link) != 0) return nullptr;
    if (isMacAlias(path) || S_ISLNK(data->link.st_mode)) {
        if (VENGi_stat(path, &data->target) != 0) return nullptr;
    } else {
        data->target = data->link;
    }
    auto* h = static_cast<FindHandle*>(calloc(1, sizeof(FindHandle)));
    if (!h) return nullptr;
    if (S_ISDIR(data->target.st_mode)) {
        h->directory = stringDuplicate(path);
        if (!h->directory) {
            free(h);
            return nullptr;
        }
        h->dir = opendir(path);
        if (!h->dir) {
            // Reported to the caller through the record, so that the walk can say
            // why this directory was left out.
            int error = errno;
            h->error = 1;
            char text[64];
            int extra = snprintf(text, sizeof text, " (errno is %d)", error);
            // For "/root" and errno 13 the suffix is 14 characters, so 5 + 14 + 1 = 20 bytes hold
            // the text and its terminator.
            size_t needed = strlen(path) + static_cast<size_t>(extra) + 1;
            if (growPath(&data->path, &data->capacity, needed))
                snprintf(data->path, data->capacity, "%s (errno is %d)", path, error);
            return h;
        }
        // Both 1 and -1 keep the handle, so an unexaminable first entry does not hide the rest of
        // the directory. The entry's records replace those of the directory itself.
        if (zelmorFindNext(h, data) != 0) return h;
        zelmorFindClose(h, data);
        return nullptr;
    }
    if (S_ISREG(data->target.st_mode)) {
        h->singleFile = 1;
        if (setPath(&data->path, &data->capacity, path)) return h;
    }
    free(h);
    return nullptr;
}

int zelmorFindNext(FindHandle* h, FindData* data) {
    if (!h || !data || h->singleFile || !h->dir) return 0;
    // The flag describes the latest entry only, so it is cleared before each read.
    h->error = 0;
    struct dirent* entry;
    do {
        entry = VENGi_readdir(h->dir);
        if (!entry) return 0;
    } while (isDotOrDotDot(entry->d_name));
    size_t dirLen = strlen(h->directory);
    if (dirLen == 0) return 0;
    const size_t nameLen = strlen(entry->d_name);
    if (!growPath(&data->path, &data->capacity, nameLen + dirLen + 2)) return 0;
    // Used as a number too: "/var" puts the name at offset 4 + 1, while "/" already ends in a
    // slash and puts it at offset 1.
    const bool slash = h->directory[dirLen - 1] != '/';
    memcpy(data->path, h->directory, dirLen);
    if (slash) data->path[dirLen] = '/';
    memcpy(data->path + dirLen + slash, entry->d_name, nameLen + 1);
    // Examined relative to the directory already open: the kernel does not look
    // every level of the path up again for each entry.
    const int at = dirfd(h->dir);
    // The path is complete by now, so after -1 the caller can still name the entry; the next call
    // goes on with the one after it.
    if (fstatat(at, entry->d_name, &data->link, AT_SYMLINK_NOFOLLOW) != 0) {
        h->error = 1;
        return -1;
    }
    // A link whose target cannot be examined keeps the link's own record as its
    // target, so that the walker sees neither a file nor a directory there.
    if (!S_ISLNK(data->link.st_mode) || fstatat(at, entry->d_name, &data->target, 0) != 0)
        data->target = data->link;
    return 1;
}

// Unlike S_FindClose, this frees the record's path as well. Either argument may be null, and
// clearing the path lets the record be closed again.
void zelmorFindClose(FindHandle* h, FindData* data) {
    if (h) {
        if (h->dir) closedir(h->dir);
        free(h->directory);
        free(h);
    }
    if (data) {
        free(data->path);
        data->path = nullptr;
        data->capacity = 0;
    }
}

// Copies out the record stored by the last successful examination, without touching the file
// system. Returns 1 when either pointer is null.
int zelmorGetLinkInfoFromFindData(const FindData* data, struct stat* info) {
    if (!data || !info) return 1;
    *info = data->link;
    return 0;
}

int zelmorGetFileInfoFromFindData(const FindData* data, struct stat* info) {
    if (!data || !info) return 1;
    *info = data->target;
    return 0;
}

}  // extern "C"
