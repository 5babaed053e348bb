// The disinfection access pair and the resource-fork functions.
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/FileWrappers.h"

namespace {

// Kernel NTFS drivers: the classic one and ntfs3.
constexpr long kNtfsMagics[] = {0x5346544EL, 0x7366746EL};

// The kernel path of a descriptor opened with O_PATH: chmod and access through it
// reach the very inode that was opened, never what a path names later.
struct FdPath {
    char text[40];
    explicit FdPath(int fd) { snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
};

void freeState(DisinfectState* s) {
    if (!s) return;
    if (s->fd >= 0) close(s->fd);
    free(s);
}

bool onNtfs(const char* path) {
    struct statfs fs;
    if (statfs(path, &fs) != 0) return false;
    for (long magic : kNtfsMagics)
        if (static_cast<long>(fs.f_type) == magic) return true;
    return false;
}

// The AppleDouble sibling: "._" inserted before the last component. Paths that
// would not fit the 1024-byte working copy are refused rather than cut, since a
// cut path names another file.
bool appleDoublePath(const char* path, char* out, size_t size) {
    size_t len = strlen(path);
    if (len >= 1024 || len + 3 > size) return false;
    const char* slash = strrchr(path, '/');
    size_t dirLen = slash ? static_cast<size_t>(slash - path) + 1 : 0;
    memcpy(out, path, dirLen);
    memcpy(out + dirLen, "._", 2);
    memcpy(out + dirLen + 2, path + dirLen, len - dirLen + 1);
    return true;
}

}  // namespace

extern "C" {

int VENG_PreDisinfect(const char* path, DisinfectState** state) {
    if (!state) return VENG_DISINFECT_NO_STATE;
    *state = nullptr;
    if (!path) return VENG_DISINFECT_NO_PATH;
    if (access(path, W_OK) == 0) return VENG_DISINFECT_OK;

    auto* s = static_cast<DisinfectState*>(calloc(1, sizeof(DisinfectState)));
    if (!s) return VENG_DISINFECT_NO_MEMORY;
    s->fd = -1;
    s->savedGroup = static_cast<U32>(getegid());
    *state = s;

    struct stat info;
    s->fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (s->fd < 0 || fstat(s->fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        freeState(s);
        *state = nullptr;
        return VENG_DISINFECT_NO_ACCESS;
    }
    s->savedMode = static_cast<U16>(info.st_mode & 07777);
    FdPath file(s->fd);
    s->modeChanged = 1;
    for (mode_t bit : {S_IWUSR, S_IWGRP}) {
        if (chmod(file.text, s->savedMode | bit) != 0) continue;
        if (access(file.text, W_OK) == 0) return VENG_DISINFECT_OK;
        chmod(file.text, s->savedMode);
    }
    freeState(s);
    *state = nullptr;
    return VENG_DISINFECT_NO_ACCESS;
}

int VENG_PostDisinfect(const char* path, DisinfectState* state) {
    if (!path) {
        freeState(state);
        return VENG_DISINFECT_NO_PATH;
    }
    if (!state) return VENG_DISINFECT_OK;
    int code = VENG_DISINFECT_OK;
    if (state->modeChanged) {
        FdPath file(state->fd);
        if (state->fd < 0 || chmod(file.text, state->savedMode) != 0)
            code = VENG_DISINFECT_NO_ACCESS;
    }
    freeState(state);
    return code;
}

int MACV_openRF(const char* path, int flags) {
    if (!path || onNtfs(path)) return -1;
    char sibling[1040];
    if (!appleDoublePath(path, sibling, sizeof sibling)) return -1;
    return VENG_open(sibling, flags);
}

int MACV_isMacFile(const char* path) {
    if (!path || onNtfs(path)) return 0;
    char sibling[1040];
    if (!appleDoublePath(path, sibling, sizeof sibling)) return 0;
    struct stat info;
    return stat(sibling, &info) == 0;
}

}  // extern "C"
