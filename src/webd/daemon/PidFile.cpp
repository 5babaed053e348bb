/*
 * Takes and gives up a lock by way of one open descriptor: the lock lasts as long as the caller
 * keeps what getPidFile returns, and handing that to releasePidFile ends it.
 */
#include "webd/daemon/PidFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "services/log/Logger.h"

namespace webd {

foundation::UniqueFd getPidFile(const std::string& path, PidFileResult* result) {
    // No O_TRUNC: at this point another process may hold the lock, and its id must stay readable
    // in the file.
    foundation::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "Failed to open lockfile '%s': %s", path.c_str(),
                   strerror(errno));
        if (result) *result = PidFileResult::OpenFailed;
        return {};
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "flock failed on '%s': %s", path.c_str(),
                   strerror(errno));
        if (result) *result = PidFileResult::HeldElsewhere;
        return {};
    }
    char text[16];
    int length = snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    // Written first, cut afterwards: 678 over an old 12345 reads 67845 until ftruncate shortens it
    // to three bytes.
    if (::pwrite(fd.get(), text, length, 0) != length || ::ftruncate(fd.get(), length) != 0) {
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "Failed to open lockfile '%s': %s", path.c_str(),
                   strerror(errno));
        if (result) *result = PidFileResult::OpenFailed;
        return {};
    }
    if (result) *result = PidFileResult::Locked;
    return fd;
}

void releasePidFile(const std::string& path, foundation::UniqueFd fd) {
    ::unlink(path.c_str());
    fd.reset();
}

}  // namespace webd
