// Questions about file-information records, access-time reset, removal of
// stubborn files and remote file systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/FileAt.h"
#include "platform/FileWrappers.h"
#include "platform/Find.h"
#include "platform/PlatInternal.h"
#include "platform/Strings.h"

namespace {

// File systems whose data lives on another machine, by statfs magic number.
constexpr long kRemoteMagics[] = {
    0x6969,                         // NFS
    0x517B,                         // SMB
    static_cast<long>(0xFF534D42),  // CIFS
    static_cast<long>(0xFE534D42),  // SMB2
    0x01021997,                     // 9P
    0x00C36400,                     // Ceph
    0x5346414F,                     // AFS (OpenAFS)
    0x6B414653,                     // AFS (kernel)
    0x73757245,                     // Coda
    0x564C,                         // NCP
    0x0BD00BD0,                     // Lustre
    0x47504653,                     // GPFS
    0x20030528,                     // OrangeFS
};
constexpr long kFuseMagic = 0x65735546;

// File systems whose files the kernel makes up on reading, by statfs magic number:
// none holds user data, some are as large as the address spaces they describe
// (pagemap), some block or act when read, and proc's links lead back out into the
// whole tree.
constexpr long kSpecialMagics[] = {
    0x9fa0,                         // proc
    0x62656572,                     // sysfs
    0x1cd1,                         // devpts
    0x27e0eb,                       // cgroup
    0x63677270,                     // cgroup2
    0x64626720,                     // debugfs
    0x74726163,                     // tracefs
    0x73636673,                     // securityfs
    static_cast<long>(0xf97cff8c),  // selinuxfs
    0x43415d53,                     // smackfs
    0x5a3c69f0,                     // apparmorfs
    0x6165676C,                     // pstore
    static_cast<long>(0xde5e81e4),  // efivarfs
    static_cast<long>(0xcafe4a11),  // bpf
    0x42494e4d,                     // binfmt_misc
    0x6e736673,                     // nsfs
    0x7655821,                      // resctrl
    0x62656570,                     // configfs
    0x65735543,                     // fusectl
    0x19800202,                     // mqueue
    0x67596969,                     // rpc_pipefs
    0x6e667364,                     // nfsd
    0x6c6f6f70,                     // binderfs
    static_cast<long>(0xabba1974),  // xenfs
    0x9fa1,                         // openpromfs
    0x9fa2,                         // usbfs
};

// FUSE serves local and network file systems alike; the mount's subtype tells.
constexpr const char* kRemoteFuseTypes[] = {
    "fuse.sshfs",     "fuse.s3fs",    "fuse.rclone",     "fuse.gcsfuse",   "fuse.glusterfs",
    "fuse.ceph-fuse", "fuse.cephfs",  "fuse.davfs",      "fuse.curlftpfs", "fuse.smbnetfs",
    "fuse.goofys",    "fuse.juicefs", "fuse.gvfsd-fuse", "fuse.blobfuse",  "fuse.blobfuse2",
};

// The file-system type of the mount that holds device `dev`, from mountinfo.
std::string mountType(dev_t dev) {
    std::ifstream in("/proc/self/mountinfo");
    const std::string wanted = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device;
        if (!(fields >> id >> parent >> device) || device != wanted) continue;
        size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream rest(line.substr(dash + 3));
        std::string type;
        rest >> type;
        return type;
    }
    return {};
}

void restoreState(const char* fdPath, bool modeChanged, mode_t mode, bool ownerChanged, uid_t owner,
                  gid_t group) {
    // Best effort: the removal failed already, and what cannot be put back stays so.
    if (modeChanged) chmod(fdPath, mode);
    if (ownerChanged) (void)!chown(fdPath, owner, group);
}

}  // namespace

namespace platform_internal {

bool isRemoteFileSystem(long magic, const std::string& type) {
    for (long m : kRemoteMagics)
        if (magic == m) return true;
    if (magic != kFuseMagic) return false;
    for (const char* t : kRemoteFuseTypes)
        if (type == t) return true;
    return false;
}

bool isSpecialFileSystem(long magic) {
    for (long m : kSpecialMagics)
        if (magic == m) return true;
    return false;
}

}  // namespace platform_internal

extern "C" {

int zelmorGetLinkInfo(const char* path, struct stat* info) {
    if (!path || !info) return 1;
    return VENGi_lstat(path, info) == 0 ? 0 : 1;
}

int zelmorGetFileInfo(const char* path, struct stat* info) {
    if (!path || !info) return 1;
    return VENGi_stat(path, info) == 0 ? 0 : 1;
}

int zelmorIsLink(const char* path, const struct stat* info) {
    if (path && isMacAlias(path)) return 1;
    return info && S_ISLNK(info->st_mode);
}

int zelmorIsNormalFile(const char*, const struct stat* info) {
    return info && S_ISREG(info->st_mode);
}

int zelmorIsDirectory(const char*, const struct stat* info) {
    return info && S_ISDIR(info->st_mode);
}

int zelmorIsExecutable(const char*, const struct stat* info) {
    return info && (info->st_mode & 0111) != 0;
}

U64 zelmorGetFSID(const char*, const struct stat* info) {
    return info ? static_cast<U64>(info->st_dev) : 0;
}

U64 zelmorGetFileID(const char*, const struct stat* info) {
    return info ? static_cast<U64>(info->st_ino) : 0;
}

int zelmorRstAccTime(const char* path, const struct stat* info) {
    if (!path || !info) return 0;
    struct utimbuf times;
    times.actime = info->st_atime;
    times.modtime = info->st_mtime;
    return utime(path, &times) == 0;
}

int zelmorRemoveFile(const char* path) {
    if (!path || access(path, F_OK) != 0) return 0;
    if (unlink(path) == 0) return 1;
    // Mode and owner are changed on the file that was opened, never through a
    // link, and only narrowed to the owner: a file that still cannot be removed
    // gets both back.
    int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 0;
    }
    char fdPath[40];
    snprintf(fdPath, sizeof fdPath, "/proc/self/fd/%d", fd);
    bool modeChanged = chmod(fdPath, 0600) == 0;
    if (modeChanged && unlink(path) == 0) {
        close(fd);
        return 1;
    }
    bool ownerChanged = chown(fdPath, geteuid(), static_cast<gid_t>(-1)) == 0;
    if (ownerChanged && unlink(path) == 0) {
        close(fd);
        return 1;
    }
    restoreState(fdPath, modeChanged, st.st_mode & 07777, ownerChanged, st.st_uid, st.st_gid);
    close(fd);
    return 0;
}

int zelmorIsRemote(const char* path) {
    struct statfs fs;
    if (zelmorGetFSInfo(path, &fs) != 0) return 0;
    std::string type;
    if (fs.f_type == kFuseMagic) {
        struct stat st;
        if (stat(path, &st) == 0) type = mountType(st.st_dev);
    }
    return platform_internal::isRemoteFileSystem(static_cast<long>(fs.f_type), type);
}

int zelmorIsRemoteFd(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return 0;
    std::string type;
    if (fs.f_type == kFuseMagic) {
        struct stat st;
        if (fstat(fd, &st) == 0) type = mountType(st.st_dev);
    }
    return platform_internal::isRemoteFileSystem(static_cast<long>(fs.f_type), type);
}

int zelmorIsSpecial(const char* path) {
    struct statfs fs;
    if (zelmorGetFSInfo(path, &fs) != 0) return 0;
    return platform_internal::isSpecialFileSystem(static_cast<long>(fs.f_type));
}

int zelmorIsSpecialFd(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return 0;
    return platform_internal::isSpecialFileSystem(static_cast<long>(fs.f_type));
}

int zelmorGetFSInfo(const char* path, struct statfs* info) {
    if (!path || !info) return -1;
    return statfs(path, info) == 0 ? 0 : -1;
}

int zelmorCmpFilespec(const char* a, const char* b) {
    if (!a || !b) return 1;
    return strcmp(a, b);
}

char* zelmorNormalisePath(const char* path) {
    return stringDuplicate(path);
}

int zelmorGetFileCallbacks(FileCallbacks* callbacks) {
    if (!callbacks) return 0;
    callbacks->entry[1] = reinterpret_cast<void*>(&open);
    callbacks->entry[2] = reinterpret_cast<void*>(&read);
    callbacks->entry[3] = reinterpret_cast<void*>(&VESK_lseek);
    callbacks->entry[6] = reinterpret_cast<void*>(&close);
    return 1;
}

off_t VESK_lseek(int fd, S32 offset, int whence) {
    return lseek(fd, offset, whence);
}

int zelmorCheckMessage(const char* text) {
    return text && *text;
}

}  // extern "C"
