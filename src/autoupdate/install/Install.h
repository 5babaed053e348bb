// The last step of an update and the way back into one a stop interrupted. Both
// run on the worker thread and report through the reporter they are given (the
// status server's lk_ipc_update); neither ever blocks on the install helper, so a
// cancel or a stop gets through at the next report.
//
// lk_update_trigger installs an assembled update folder:
//   - the folder is verified against its signed manifest (lk_verify_package) and
//     its package must not be older than the one installed last, or, before one
//     was, than the installed product's own version (versionFloor: the
//     "CFBundleVersion" of the package's signed Info.plist, dotted numbers compared
//     numerically); either failure sets UpdateError, error 1, and no helper starts;
//   - the install helper Trellick (the path table's Helpers location) is started on
//     target.mirror + "/" + target.package in a session of its own, with an empty
//     signal mask, its standard descriptors on /dev/null and an empty environment
//     (but for ZELMOR_ROOT and ZELMOR_LOG_CAPTURE when they are set);
//   - while it runs, Installing (error 0) is reported with `more` every
//     kInstallPoll;
//     an abort answer sets `abort` and returns kLKInstallAborted at once: the
//     helper goes on in its own session and its pid-and-result file stays, so a
//     later resume can follow it;
//   - exit status 0: "LastUpdated" (the date) and "CFBundleVersion" are written to
//     the update state list (InstallState.h), Updated, kLKInstallDone; any other
//     end: UpdateError, error 0, kLKInstallFailed, the state list as it was.
// The final state is set in `record` but not reported: the caller reports it.
//
// lk_update_updating follows an installation after a restart (the resume job):
// on its own copy of `record`, every report with `more` 0, the last one final:
//   - no usable pid-and-result file (InstallHelperRecord.h): UpToDate; result 0:
//     UpToDate; any other finished result: UpdateError/3;
//   - result "running": while the helper holds its lock, Installing every
//     kInstallPoll (an abort answer returns at once: file and restart folder
//     stay, no further report); then the file is read again: 0 gives Updated,
//     anything else UpdateError/3. Running without the lock (the helper died
//     without a result): UpdateError/3;
//   - a helper that ended with 0 installed the mirror's package: its version goes
//     to the state list ("LastUpdated" stays as it was);
//   - at the end the pid-and-result file is removed and, unless the state is
//     UpdateError, `restartFolder` with everything in it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "autoupdate/StatusRecord.h"
#include "autoupdate/UpdateEngine.h"
#include "autoupdate/base/FatalExit.h"

namespace autoupdate {

inline constexpr std::chrono::milliseconds kInstallPoll{50};
inline constexpr const char* kInstallHelperName = "Trellick";

// What lk_update_trigger answers.
enum LKInstallResult : int32_t {
    kLKInstallFailed = -1,  // UpdateError set: error 1 refused, error 0 the helper failed
    kLKInstallDone = 1,     // Updated set
    kLKInstallAborted = 2,  // a report was answered with abort; the helper goes on
};

// The update folder one installation takes.
struct InstallTarget {
    std::string mirror;     // the assembled, complete update folder
    std::string package;    // the installer package inside it (the product info's "Package")
    std::string catalogue;  // the catalogue's name inside it: the manifest does not list it
};

// Starts the install helper `helper` on `package`: its pid, or -1 with errno set.
using HelperStart = std::function<pid_t(const std::string& helper, const std::string& package)>;

// The daemon's start: the clean session, signal mask, descriptors and environment
// above.
pid_t startInstallHelper(const std::string& helper, const std::string& package);

// A helper that cannot start because the machine is out of processes or memory is
// a fault of the daemon's, as a failing fork is: set in `fatal` (its errno and
// "lk_update_trigger fork"), with nothing reported.
int32_t lk_update_trigger(lk_status_record& record, bool more, uint8_t& abort,
                          std::optional<Fatal>& fatal, const InstallTarget& target,
                          UpdateReporter& reporter, const HelperStart& start = startInstallHelper);

void lk_update_updating(const lk_status_record& record, UpdateReporter& reporter,
                        const std::string& restartFolder);

}  // namespace autoupdate
