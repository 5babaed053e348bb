// Trellick <package path>: starts the installer package's deployer with "--install",
// watches its output for "Optimizing" (its last phase) and records the outcome in
// the pid-and-result file the update daemon follows across its own restarts. The
// outcome is recorded as soon as it is known, but the helper exits only once the
// deployer has: a deployer never outlives the helper that reports on it (see
// guardDeployer), so it never installs after its failure was reported and never
// runs beside the next update's.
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
#include <sys/prctl.h>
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

// The signals that end the guard's watch: its parent's death (kParentGone, through
// PR_SET_PDEATHSIG) and whatever else would end the guard and orphan the deployer.
constexpr int kParentGone = SIGTERM;
constexpr int kEndSignals[] = {kParentGone, SIGHUP, SIGINT, SIGQUIT};

// The guard's exit status for a deployer that ended: its own, or 128 + the signal
// that killed it, as the shell counts it.
[[noreturn]] void relayEnd(int status) {
    if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
    _exit(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
}

// Runs in the child, which becomes the deployer's guard: the leader of a session of
// its own in which the deployer runs, holding the record's lock with this helper.
// The deployer's lifetime belongs to the helper that reports its outcome: when the
// helper dies (killed, say) the guard kills the deployer's whole process group, so
// nothing goes on installing after "Update failed" was reported and the next
// update's deployer never runs beside it. The guard exits when the deployer does,
// with the deployer's status (relayEnd).
[[noreturn]] void guardDeployer(const char* package, int outFd, pid_t helper) {
    // Watched signals are taken with sigwaitinfo; the deployer unblocks them.
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    for (int sig : kEndSignals) sigaddset(&watched, sig);
    sigprocmask(SIG_SETMASK, &watched, nullptr);
    // A closed pipe after "Optimizing" must not kill the deployer mid-install (an
    // ignored SIGPIPE survives exec).
    signal(SIGPIPE, SIG_IGN);

    {
        foundation::UniqueFd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!devNull || dup2(devNull.get(), STDIN_FILENO) < 0 ||
            dup2(devNull.get(), STDERR_FILENO) < 0)
            err(errno, "/dev/null");
    }
    if (dup2(outFd, STDOUT_FILENO) < 0) err(errno, "dup2");
    setsid();
    // Set before the parent is checked: a helper that died in between is seen either
    // way.
    if (prctl(PR_SET_PDEATHSIG, kParentGone) != 0 || getppid() != helper) _exit(kExitFailed);

    std::string base = package;
    if (base.size() > kMaxPathBytes) errx(ERANGE, "%s", strerror(ERANGE));
    if (base.empty() || base.back() != '/') base += '/';
    zelmor_process_log(ZELMOR_LEVEL_NOTICE, "ZelmorAutoUpdate: Starting installation");
    std::string path;
    for (const auto& d : kDeployers) {
        std::string candidate = base + d.relative;
        if (candidate.size() > kMaxPathBytes) continue;
        struct stat st;
        if (stat(candidate.c_str(), &st) != 0) continue;
        zelmor_process_log(ZELMOR_LEVEL_NOTICE, "%s", d.line);
        path = std::move(candidate);
        break;
    }
    if (path.empty()) {
        zelmor_process_log(ZELMOR_LEVEL_NOTICE,
                           "ZelmorAutoUpdate: Downgrade to version 8 not permitted.");
        errx(kExitFailed, "Downgrade to version 8 not permitted.");
    }

    pid_t deployer = fork();
    if (deployer < 0) err(errno, "fork");
    if (deployer == 0) {
        // The deployer starts clean: no blocked signals (and no death signal: a fork
        // clears it).
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        char* const env[] = {nullptr};
        execle(path.c_str(), path.c_str(), "--install", static_cast<char*>(nullptr), env);
        _exit(kExitFailed);
    }
    for (;;) {
        siginfo_t info;
        if (sigwaitinfo(&watched, &info) < 0) continue;
        if (info.si_signo != SIGCHLD) {
            // The helper is gone (or the guard is being ended): the deployer and
            // everything it started go with it, the guard included.
            kill(0, SIGKILL);
            _exit(kExitFailed);
        }
        int status = 0;
        if (waitpid(deployer, &status, WNOHANG) == deployer) relayEnd(status);
    }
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
    const pid_t helper = getpid();
    pid_t guard = fork();
    if (guard < 0) errx(errno, "fork");
    if (guard == 0) {
        // The guard keeps the record's descriptor (closed on exec, so the deployer
        // never has it): the lock then stays held until the deployer is gone too.
        output.reset();
        guardDeployer(argv[1], input.get(), helper);
    }
    input.reset();
    bool lastPhase = sawLastPhase(output.get());
    // The deployer may write on into the closed pipe after "Optimizing".
    output.reset();
    // Installed once "Optimizing" is seen; the record says so at once, for a daemon
    // that follows it after a restart. The helper still waits for the deployer, whose
    // guard ends it should the helper go first.
    if (lastPhase) writeResult(fd.get(), 0);
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(guard, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (lastPhase) return kExitInstalled;
    uint32_t result = kFailed;
    if (waited == guard && WIFEXITED(status)) {
        result = static_cast<uint32_t>(WEXITSTATUS(status));
    } else if (waited == guard && WIFSIGNALED(status)) {
        // A guard killed by a signal did not see the deployer succeed: record it as
        // the shell does.
        result = 128 + static_cast<uint32_t>(WTERMSIG(status));
    }
    writeResult(fd.get(), result);
    return result == 0 ? kExitInstalled : kExitFailed;
}
