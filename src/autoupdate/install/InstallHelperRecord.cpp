/*
 * Answers two questions about the install helper's record through one open descriptor: what it
 * says and whether its writer still holds the lock. Checks look at that descriptor, not the path,
 * so a file put at the path later is not mistaken for the one opened. Reads start from offset 0
 * each time, so a caller can poll one object.
 */
#include "autoupdate/install/InstallHelperRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/core/Paths.h"

namespace autoupdate {

namespace {

uid_t expectedOwner() {
    uid_t self = geteuid();
    // Under a test root uid 1000 expects 1000; without one it expects 0, as root does in both
    // cases.
    return self != 0 && !foundation::paths::root().empty() ? self : 0;
}

bool trusted(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == expectedOwner() &&
           st.st_size == static_cast<off_t>(kHelperRecordBytes);
}

}  // namespace

std::optional<InstallHelperRecord> InstallHelperRecord::open(const std::string& path) {
    // O_NONBLOCK: a FIFO planted in the helper's place must not hold the worker; it
    // is refused below like any other file that is not regular.
    foundation::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd || !trusted(fd.get())) return std::nullopt;
    return InstallHelperRecord(std::move(fd));
}

std::optional<trellick_pid_file> InstallHelperRecord::read() const {
    if (!trusted(fd_.get())) return std::nullopt;
    trellick_pid_file record{};
    ssize_t n;
    do {
        n = ::pread(fd_.get(), &record, sizeof record, 0);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof record)) return std::nullopt;
    return record;
}

InstallHelperRecord::Lock InstallHelperRecord::lock() const {
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    query.l_start = 0;
    query.l_len = 0;
    // Only a query, so the read-only descriptor will do.
    if (::fcntl(fd_.get(), F_OFD_GETLK, &query) != 0) return Lock::Unknown;
    return query.l_type == F_UNLCK ? Lock::Free : Lock::Held;
}

}  // namespace autoupdate
