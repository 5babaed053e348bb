/*
 * Stands between callers and the system's file calls, mostly handing arguments straight through.
 * The 32-bit functions refuse a value that does not fit by setting errno to EINVAL and returning
 * -1, while a failed system call keeps its own errno. One atomic mode, shared by the whole
 * process, alters the file length, the 64-bit seek and the reentrant directory read, so it has to
 * be set before those are used. The last functions are string helpers and fixed answers.
 */
#include "platform/FileWrappers.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Strings.h"

namespace {
std::atomic<int> gWrapperMode{VENG_MODE_STORE};
}

extern "C" {

int VENG_stat(const char* path, struct stat* info) {
    return stat(path, info);
}
int VENGi_stat(const char* path, struct stat* info) {
    return stat(path, info);
}
int VENG_lstat(const char* path, struct stat* info) {
    return lstat(path, info);
}
int VENGi_lstat(const char* path, struct stat* info) {
    return lstat(path, info);
}
int VENG_fstat(int fd, struct stat* info) {
    return fstat(fd, info);
}
int VENGi_fstat(int fd, struct stat* info) {
    return fstat(fd, info);
}
FILE* VENG_fopen(const char* path, const char* mode) {
    return fopen(path, mode);
}
void VENG_SetWrapperMode(int mode) {
    // Any value other than VENG_MODE_SCANNER selects store mode, so the variable holds one of the
    // two.
    gWrapperMode = mode == VENG_MODE_SCANNER ? VENG_MODE_SCANNER : VENG_MODE_STORE;
}
int VENG_GetWrapperMode(void) {
    return gWrapperMode;
}

off_t VENGi_lseek(int fd, off_t offset, int whence) {
    // Keeps the low 32 bits with their sign: 0x100000010 becomes 16.
    if (gWrapperMode == VENG_MODE_SCANNER) offset = static_cast<off_t>(static_cast<S32>(offset));
    return lseek(fd, offset, whence);
}
off_t VENGi_tell(int fd) {
    return lseek(fd, 0, SEEK_CUR);
}
int VENG_close(int fd) {
    return close(fd);
}
int VENG_remove(const char* path) {
    return remove(path);
}
struct dirent* VENG_readdir(DIR* dir) {
    return readdir(dir);
}
struct dirent* VENGi_readdir(DIR* dir) {
    return readdir(dir);
}

int VENGi_readdir_r(DIR* dir, struct dirent* entry, struct dirent** result) {
    // readdir_r is deprecated in glibc; a stream read by one thread at a time (as
    // every handle here is) gets the same from readdir, copied into the caller's
    // buffer.
    if (!dir || !entry || !result || gWrapperMode == VENG_MODE_SCANNER) return EINVAL;
    // readdir returns null both at the end and on failure. Clearing errno first makes the value
    // returned below 0 at the end and the error code otherwise.
    errno = 0;
    struct dirent* e = readdir(dir);
    if (!e) {
        *result = nullptr;
        return errno;
    }
    memcpy(entry, e, sizeof(struct dirent));
    *result = entry;
    return 0;
}

int VENG_open(const char* path, int flags, ...) {
    // The mode is fetched only for flags that require one, since reading an absent variadic
    // argument is undefined. O_TMPFILE contains the O_DIRECTORY bit, so all its bits are compared;
    // a plain directory open must not match.
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        int mode = va_arg(args, int);
        va_end(args);
        return open(path, flags, static_cast<mode_t>(static_cast<U16>(mode)));
    }
    return open(path, flags);
}

// Works out the target in 64 bits before the real seek. With SEEK_END, a 100-byte file and offset
// -30, base is 100 and target 70, which the final lseek returns.
S32 VENG_lseek(int fd, S32 offset, int whence) {
    off_t saved = -1;
    off_t target;
    if (whence == SEEK_SET) {
        target = offset;
    } else {
        saved = lseek(fd, 0, SEEK_CUR);
        off_t base;
        if (whence == SEEK_CUR) {
            base = saved;
        } else {
            if (saved == -1) return -1;
            base = lseek(fd, 0, whence);  // already moves the position
        }
        if (base == -1) return -1;
        target = base + offset;
    }
    if (target >= 0 && target <= INT32_MAX) return static_cast<S32>(lseek(fd, offset, whence));
    // Finding the end has moved the position, so a refused seek puts it back; SEEK_SET and
    // SEEK_CUR have moved nothing yet.
    if (whence != SEEK_SET && whence != SEEK_CUR) lseek(fd, saved, SEEK_SET);
    errno = EINVAL;
    return -1;
}

S32 VENG_tell(int fd) {
    off_t pos = lseek(fd, 0, SEEK_CUR);
    // A failed lseek gives -1, which is below the limit and passes through with its errno.
    if (pos > INT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<S32>(pos);
}

S32 VENG_read(int fd, void* buffer, S32 size) {
    if (size < 0) {
        errno = EINVAL;
        return -1;
    }
    for (int call = 1;; ++call) {
        ssize_t n = read(fd, buffer, static_cast<size_t>(size));
        if (n != -1) return static_cast<S32>(n);
        // An interrupted read is repeated, up to ten calls in total; other errors return at once.
        if (errno != EINTR || call == 10) return -1;
    }
}

S32 VENG_write(int fd, const void* data, S32 size) {
    if (size < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<S32>(write(fd, data, static_cast<size_t>(size)));
}

// Measures by seeking to the end and back, so the descriptor must be seekable, and whatever shares
// its file offset sees the position move meanwhile.
S64 VENGi_filelength(int fd) {
    off_t saved = lseek(fd, 0, SEEK_CUR);
    if (saved == -1) return -1;
    off_t end = lseek(fd, 0, SEEK_END);
    if (end == -1) return -1;
    if (lseek(fd, saved, SEEK_SET) == -1) return -1;
    return end;
}

S64 VENG_filelength(int fd) {
    S64 length = VENGi_filelength(fd);
    if (gWrapperMode == VENG_MODE_STORE && length > INT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    return length;
}

// Null on either side, or on both, gives 1, so that result says nothing about order.
int VENG_stricmp(const char* a, const char* b) {
    if (!a || !b) return 1;
    while (*a && ZELMOR_toupper(*a) == ZELMOR_toupper(*b)) {
        ++a;
        ++b;
    }
    return ZELMOR_toupper(*a) - ZELMOR_toupper(*b);
}

char* VENG_strlwr(char* s) {
    if (!s) return nullptr;
    for (char* p = s; *p; ++p) *p = static_cast<char>(ZELMOR_tolower(*p));
    return s;
}

int IsMajorVersionMatch(U32) {
    return 1;
}
int IsMinorVersionMatch(U32) {
    return 1;
}
int IsProcessorArcMatch(U32) {
    return 1;
}
int IsLanguageMatch(U32) {
    return 1;
}
int VENG_MachineCaps(void) {
    return 3;
}

}  // extern "C"
