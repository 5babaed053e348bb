/*
 * Builds the daemon's parts as locals of one function, runs them on one loop until it ends, then
 * takes them apart. Lambdas tie them together: the scheduler asks the server for the lock and the
 * last status time and hands jobs to the worker, while network notices feed the scheduler. A
 * start-up check that fails ends the process at once, without the tear-down that follows the loop.
 */
#include "autoupdate/daemon/Daemon.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "autoupdate/base/FatalExit.h"
#include "autoupdate/daemon/NetworkWatch.h"
#include "autoupdate/daemon/Scheduler.h"
#include "autoupdate/daemon/StatusServer.h"
#include "autoupdate/daemon/Worker.h"
#include "autoupdate/report/StatusLog.h"
#include "autoupdate/settings/Preferences.h"
#include "foundation/core/Paths.h"
#include "foundation/loop/RunLoop.h"

namespace autoupdate {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGABRT, SIGINT};

[[noreturn]] void exitWithErrno(int err) {
    log_and_exit(err, strerror(err));
}

// The pid lock: held for the daemon's whole life; the lock, not the file, marks a
// running daemon.
FILE* takePidLock(const std::string& path) {
    // Opened without O_TRUNC because, until the lock is won, the file may hold the pid of a
    // running daemon, which a second start must not erase. O_NOFOLLOW makes the open fail when the
    // last path component is a symbolic link.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) exitWithErrno(errno);
    FILE* file = fdopen(fd, "r+");
    if (!file) exitWithErrno(errno);
    // LOCK_NB makes a second daemon fail here at once instead of waiting for the first to end.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) exitWithErrno(errno);
    rewind(file);
    fprintf(file, "%d\n", static_cast<int>(getpid()));
    fflush(file);
    // Cuts off what a longer old pid left: "987\n" written over "12345\n" still leaves six bytes,
    // and ftell's 4 trims them to the new line.
    if (::ftruncate(fd, ftell(file)) != 0) exitWithErrno(errno);
    return file;
}

}  // namespace

int runDaemon(int argc, char** argv, UpdateEngine& engine, const StatusLimits& limits) {
    // The worker thread starts before the signal sources exist: it must never take
    // these signals itself, so they are blocked before any thread is made.
    sigset_t set;
    sigemptyset(&set);
    for (int s : kStopSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    if (geteuid() != 0) log_and_exit(EACCES, strerror(EACCES));
    // Has to come before the pid file is opened: closing every descriptor from 3 up would also
    // close that one and so drop the lock.
    if (!(argc > 1 && strcmp(argv[1], "-d") == 0)) ::syscall(SYS_close_range, 3U, ~0U, 0U);

    std::string pidPath = foundation::paths::get(foundation::paths::Location::UpdatePidFile);
    FILE* pidFile = takePidLock(pidPath);

    foundation::RunLoop& loop = foundation::RunLoop::current();
    UpdateClock clock;
    lk_prefs_init();
    lk_log_init();
    StatusServer server(loop, clock, limits);
    Worker worker(engine, server, ipv4NetworkUp);
    Scheduler scheduler(loop, clock,
                        {[&server] { return server.lk_ipc_start(false); },
                         [&worker](uint32_t mode) {
                             worker.lk_worker_update(mode, false, nullptr,
                                                     AutoUpdateCopyPreferences());
                         },
                         [&server] { return server.lk_ipc_time(); }});
    NetworkWatch watch(loop, [&scheduler] { scheduler.lk_auto_network(); });
    if (!watch.start())
        log_and_exit(kExitNetworkWatch, "lk_auto_init SCDynamnicStoreCreate failed");
    if (!worker.lk_worker_init()) log_and_exit(errno, "lk_worker_init pthread_create");
    if (auto fatal = engine.lk_update_init()) exitWith(*fatal);
    // The server learns of the scheduler and worker only here, since both are built with a
    // reference to it and so must come after it.
    server.attach(scheduler, worker);
    server.lk_ipc_init();

    std::vector<foundation::EventSource> signals;
    for (int s : kStopSignals) {
        // The signals stay blocked and arrive as loop events, so this handler may call ordinary
        // code that an asynchronous signal handler could not.
        signals.push_back(loop.addSignal(s, [&server](const signalfd_siginfo& info) {
            if (info.ssi_signo == SIGHUP)
                server.reload();
            else
                server.lk_ipc_stop();
        }));
        if (!signals.back()) log_and_exit(kExitStopSignals, strerror(kExitStopSignals));
    }

    loop.run();

    signals.clear();
    server.lk_ipc_destroy();
    worker.lk_worker_destroy();
    scheduler.lk_auto_disable();
    lk_prefs_destroy();
    lk_log_destroy();
    fclose(pidFile);
    ::unlink(pidPath.c_str());
    return 0;
}

}  // namespace autoupdate
