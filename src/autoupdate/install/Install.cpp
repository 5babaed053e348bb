#include "autoupdate/install/Install.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "autoupdate/base/FatalExit.h"
#include "autoupdate/base/Folder.h"
#include "autoupdate/base/SystemLog.h"
#include "autoupdate/install/InstallHelperRecord.h"
#include "autoupdate/install/InstallState.h"
#include "autoupdate/settings/UpdateRunConfig.h"
#include "autoupdate/verify/VerificationTool.h"
#include "foundation/core/CleanSpawn.h"
#include "foundation/core/Paths.h"
#include "foundation/core/UniqueFd.h"
#include "services/log/Logger.h"

namespace autoupdate {

namespace {

using foundation::paths::Location;

// The error words of UpdateError this step sets.
enum InstallError : uint32_t {
    kInstallHelperFailed = 0,
    kInstallRefused = 1,
    kInstallNotFollowed = 3,
};

// Only a normal exit with status 0 is success: any other bit of the wait status
// (a signal, a core, a non-zero code) is a failure.
constexpr int kWaitStatusFailureBits = 0xff7f;

// The variables a helper under a test root needs; production sets neither, so
// there the helper's environment is empty.
constexpr const char* kPassedVariables[] = {foundation::paths::kRootVariable, "ZELMOR_LOG_CAPTURE"};

// Helpers whose installation an abort left running; they are this process's
// children, reaped once they end so that none stays a zombie. Worker thread only.
std::vector<pid_t> gAbandonedHelpers;

void reapAbandonedHelpers() {
    std::erase_if(gAbandonedHelpers, [](pid_t pid) {
        int status;
        return ::waitpid(pid, &status, WNOHANG) != 0;
    });
}

void setState(lk_status_record& record, int32_t state, uint32_t error) {
    record.state = state;
    if (state >= kLKStatusInstalling && state <= kLKStatusMountError) record.error = error;
}

std::string helperPidFile() {
    return foundation::paths::get(Location::InstallHelperPidFile);
}

}  // namespace

pid_t startInstallHelper(const std::string& helper, const std::string& package) {
    std::vector<std::string> envText;
    for (const char* name : kPassedVariables)
        if (const char* v = getenv(name); v && *v) envText.push_back(std::string(name) + "=" + v);
    std::vector<char*> env;
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);
    std::string arg0 = helper, arg1 = package;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};

    // The daemon blocks its stop signals and ignores SIGPIPE: the helper starts with
    // neither.
    foundation::CleanSpawnAttributes attr;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&files, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&files, STDIN_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
    pid_t pid = -1;
    int err = posix_spawn(&pid, helper.c_str(), &files, attr.get(), argv, env.data());
    posix_spawn_file_actions_destroy(&files);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return pid;
}

namespace {

// Waits at most one poll interval for `pid` to end (its pidfd, when there is one,
// ends the wait early).
void waitOnePoll(int pidfd) {
    if (pidfd < 0) {
        std::this_thread::sleep_for(kInstallPoll);
        return;
    }
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(kInstallPoll.count()));
}

// The helper a stopped daemon left installed the mirror's package: its version is
// what a later package must not fall below.
void recordMirrorVersion() {
    auto version = packageVersion(UpdateFolders::installed().mirror);
    if (!version) return;
    if (auto saved = recordInstalledVersion(*version); !saved)
        asl_log_separate_lines(ZELMOR_LEVEL_ERR, "lk_update_updating: " + saved.error);
}

// Follows the helper a stopped daemon left; the state it ended in, or nullopt when a
// report was answered with abort.
std::optional<int32_t> followHelper(lk_status_record& record, UpdateReporter& reporter) {
    auto file = InstallHelperRecord::open(helperPidFile());
    auto first = file ? file->read() : std::nullopt;
    if (!first) return kLKStatusUpToDate;
    if (first->result == 0) {
        recordMirrorVersion();
        return kLKStatusUpToDate;
    }
    if (first->result != kHelperRunning) return kLKStatusUpdateError;
    // "Running" without the helper's lock: it died without recording a result.
    if (file->lock() != InstallHelperRecord::Lock::Held) return kLKStatusUpdateError;
    while (file->lock() == InstallHelperRecord::Lock::Held) {
        setState(record, kLKStatusInstalling, 0);
        if (reporter.report(&record, false) != kLKGoOn) return std::nullopt;
        std::this_thread::sleep_for(kInstallPoll);
    }
    // The helper writes its result before it lets go of the lock; "running" still
    // means it ended without one.
    auto last = file->read();
    if (!last || last->result != 0) return kLKStatusUpdateError;
    recordMirrorVersion();
    return kLKStatusUpdated;
}

}  // namespace

int32_t lk_update_trigger(lk_status_record& record, bool more, uint8_t& abort,
                          std::optional<Fatal>& fatal, const InstallTarget& target,
                          UpdateReporter& reporter, const HelperStart& start) {
    reapAbandonedHelpers();
    const std::string package = target.mirror + "/" + target.package;
    if (!lk_verify_package(target.mirror, foundation::paths::get(Location::UpdateCertificates),
                           target.catalogue)) {
        setState(record, kLKStatusUpdateError, kInstallRefused);
        return kLKInstallFailed;
    }
    // The signed package must not take the machine back to an older version.
    std::optional<std::string> version = packageVersion(target.mirror);
    if (!mayInstallVersion(version)) {
        asl_log_separate_lines(ZELMOR_LEVEL_ERR,
                               "lk_update_trigger: package version " + version.value_or("(none)") +
                                   " is older than the installed version " +
                                   versionFloor().value_or("") + "; not installed");
        setState(record, kLKStatusUpdateError, kInstallRefused);
        return kLKInstallFailed;
    }

    const std::string helper = foundation::paths::under(Location::Helpers, kInstallHelperName);
    pid_t pid = start(helper, package);
    if (pid < 0) {
        int err = errno;
        // Out of processes or memory is the machine's state, as a failing fork is;
        // a helper that cannot be run is this update's failure.
        if (err == EAGAIN || err == ENOMEM) {
            fatal = Fatal{err, "lk_update_trigger fork"};
            return kLKInstallFailed;
        }
        asl_log_separate_lines(ZELMOR_LEVEL_ERR,
                               "lk_update_trigger: " + helper + ": " + strerror(err));
        setState(record, kLKStatusUpdateError, kInstallHelperFailed);
        return kLKInstallFailed;
    }
    // A descriptor that becomes readable when the helper ends, so a poll interval ends early.
    foundation::UniqueFd pidfd(pidfd_open(pid, 0));

    for (;;) {
        int status = 0;
        pid_t ended;
        do {
            ended = ::waitpid(pid, &status, WNOHANG);
        } while (ended < 0 && errno == EINTR);
        if (ended < 0) {
            ::unlink(helperPidFile().c_str());
            setState(record, kLKStatusUpdateError, kInstallHelperFailed);
            return kLKInstallFailed;
        }
        setState(record, kLKStatusInstalling, 0);
        if (reporter.report(&record, more) != kLKGoOn) {
            abort = 1;
            if (ended == 0) gAbandonedHelpers.push_back(pid);
            return kLKInstallAborted;
        }
        if (ended == pid) {
            ::unlink(helperPidFile().c_str());
            if ((status & kWaitStatusFailureBits) != 0) {
                setState(record, kLKStatusUpdateError, kInstallHelperFailed);
                return kLKInstallFailed;
            }
            break;
        }
        waitOnePoll(pidfd.get());
    }

    if (auto saved = recordInstallation(time(nullptr), version); !saved)
        asl_log_separate_lines(ZELMOR_LEVEL_ERR, "lk_update_trigger: " + saved.error);
    setState(record, kLKStatusUpdated, 0);
    return kLKInstallDone;
}

void lk_update_updating(const lk_status_record& given, UpdateReporter& reporter,
                        const std::string& restartFolder) {
    lk_status_record record = given;
    std::optional<int32_t> state = followHelper(record, reporter);
    if (!state) return;
    setState(record, *state, kInstallNotFollowed);
    ::unlink(helperPidFile().c_str());
    if (*state != kLKStatusUpdateError) lk_url_remove(restartFolder);
    reporter.report(&record, false);
}

}  // namespace autoupdate
