// Trellick <package path>: starts the installer package's deployer with "--install",
// watches its output for "Optimizing" (its last phase) and records the outcome in
// the pid-and-result file the update daemon follows across its own restarts:
//
//     offset 0  u32  this helper's process id
//     offset 4  u32  kRunning while the deployer runs, then 0 or the failure code
//
// The record is written only under an open-file-description lock on the whole file,
// held until this helper exits; the daemon tests the same kind of lock, so it sees
// a running helper (and never a reused pid's) without reading the pid.
#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/core/Paths.h"
#include "foundation/core/UniqueFd.h"
#include "services/log/Logger.h"

namespace {

constexpr uint32_t kRunning = 0x7fffffff;
constexpr uint32_t kFailed = 1;
constexpr int kExitInstalled = 0;
constexpr int kExitFailed = 1;
constexpr size_t kMaxPathBytes = 1023;
constexpr std::string_view kLastPhase = "Optimizing";
constexpr off_t kResultOffset = 4;

struct Deployer {
    const char* relative;
    const char* line;
};
constexpr Deployer kDeployers[] = {
    {"Contents/MacOS/tools/Rollsetter", "ZelmorAutoUpdate: Brisa Edition Installation Deployer"},
    {"Contents/MacOS/Rollsetter", "ZelmorAutoUpdate: Brisa Edition Installation Deployer"},
    {"Contents/Resources/Installer.app/Contents/MacOS/tools/Rollsetter",
     "ZelmorAutoUpdate: Installation Deployer"},
    {"Contents/Resources/Installer.app/Contents/MacOS/Rollsetter",
     "ZelmorAutoUpdate: Installation Deployer"},
};

void writeResult(int fd, uint32_t result) {
    if (pwrite(fd, &result, sizeof result, kResultOffset) != sizeof result) errx(errno, "write");
}

// Runs in the child: becomes the deployer or exits.
[[noreturn]] void startDeployer(const char* package, int outFd) {
    // The deployer starts clean: no blocked signals, and a closed pipe after
    // "Optimizing" must not kill it mid-install (an ignored SIGPIPE survives exec).
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_IGN);

    {
        foundation::UniqueFd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!devNull || dup2(devNull.get(), STDIN_FILENO) < 0 ||
            dup2(devNull.get(), STDERR_FILENO) < 0)
            err(errno, "/dev/null");
    }
    if (dup2(outFd, STDOUT_FILENO) < 0) err(errno, "dup2");
    setsid();

    std::string base = package;
    if (base.size() > kMaxPathBytes) errx(ERANGE, "%s", strerror(ERANGE));
    if (base.empty() || base.back() != '/') base += '/';
    zelmor_process_log(ZELMOR_LEVEL_NOTICE, "ZelmorAutoUpdate: Starting installation");
    for (const auto& d : kDeployers) {
        std::string path = base + d.relative;
        if (path.size() > kMaxPathBytes) continue;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        zelmor_process_log(ZELMOR_LEVEL_NOTICE, "%s", d.line);
        char* const env[] = {nullptr};
        execle(path.c_str(), path.c_str(), "--install", static_cast<char*>(nullptr), env);
        _exit(kExitFailed);
    }
    zelmor_process_log(ZELMOR_LEVEL_NOTICE,
                       "ZelmorAutoUpdate: Downgrade to version 8 not permitted.");
    errx(kExitFailed, "Downgrade to version 8 not permitted.");
}

// True once the deployer printed "Optimizing"; false at the end of its output.
bool sawLastPhase(int fd) {
    size_t matched = 0;
    char buf[512];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        for (ssize_t i = 0; i < n; ++i) {
            // "Optimizing" has one "O", so a mismatch restarts at the byte itself.
            if (buf[i] != kLastPhase[matched]) matched = 0;
            if (buf[i] == kLastPhase[matched] && ++matched == kLastPhase.size()) return true;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: Trellick <package path>\n");
        return EX_USAGE;
    }
    std::string pidFile = foundation::paths::get(foundation::paths::Location::InstallHelperPidFile);
    // Never through a planted link, and never rewritten before the lock is ours:
    // a second helper must leave the running one's record intact.
    foundation::UniqueFd fd(open(pidFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) errx(errno, "open");
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) errx(errno, "flock");
    uint32_t record[2] = {static_cast<uint32_t>(getpid()), kRunning};
    if (ftruncate(fd.get(), 0) != 0 || pwrite(fd.get(), record, sizeof record, 0) != sizeof record)
        errx(errno, "write");

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) errx(errno, "pipe");
    foundation::UniqueFd output(pipeFds[0]), input(pipeFds[1]);
    pid_t child = fork();
    if (child < 0) errx(errno, "fork");
    if (child == 0) {
        output.reset();
        fd.reset();
        startDeployer(argv[1], input.get());
    }
    input.reset();
    if (sawLastPhase(output.get())) {
        writeResult(fd.get(), 0);
        return kExitInstalled;  // the pipe closes before the record's lock goes
    }
    output.reset();
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    uint32_t result = kFailed;
    if (waited == child && WIFEXITED(status)) {
        result = static_cast<uint32_t>(WEXITSTATUS(status));
    } else if (waited == child && WIFSIGNALED(status)) {
        // A deployer killed by a signal did not succeed: record it as the shell does.
        result = 128 + static_cast<uint32_t>(WTERMSIG(status));
    }
    writeResult(fd.get(), result);
    return result == 0 ? kExitInstalled : kExitFailed;
}
