// ZelmorSurfgard: the web-protection daemon; kUsage below says what its options do.
// The log level is an option rather than a setting of the settings server: it must hold
// from the first line on, before the server is reached, and while it is unreachable.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/core/Paths.h"
#include "foundation/loop/RunLoop.h"
#include "foundation/resources/Resources.h"
#include "services/log/Logger.h"
#include "webd/broker/JEBBlockPageNotificationHandler.h"
#include "webd/broker/QOVFilterRequestBroker.h"
#include "webd/daemon/NftInterceptionLink.h"
#include "webd/daemon/PidFile.h"
#include "webd/daemon/QOVSurfgardDaemon.h"
#include "webengine/qov_web_engine.h"

namespace {

constexpr uint32_t kDefaultMark = 0x5a57;
// Each relayed connection logs Debug lines; a journal write each is more than a busy
// machine should pay, so only Notice and above go out unless asked.
constexpr int kDefaultLogThreshold = ZELMOR_LEVEL_NOTICE;

constexpr const char* kUsage =
    "usage: ZelmorSurfgard [-f|--foreground] [--mark N] [--log-level LEVEL]\n"
    "                      [--half-open-timeout SECONDS]\n"
    "\n"
    "The web-protection daemon: relays the machine's outgoing TCP connections (IPv4)\n"
    "through the web filter.\n"
    "\n"
    "  -f, --foreground   keep standard error open (log lines are echoed there)\n"
    "  --mark N           mark of the daemon's own outgoing connections, which the\n"
    "                     interception rules let pass (default 0x5a57)\n"
    "  --log-level LEVEL  least severe level sent to the system journal: error,\n"
    "                     notice (default), info or debug; debug adds a line per\n"
    "                     connection. The file named by ZELMOR_LOG_CAPTURE, when\n"
    "                     set, receives every level.\n"
    "  --half-open-timeout SECONDS\n"
    "                     a relayed connection one side of which has closed is\n"
    "                     closed after this long without traffic (default 120)\n"
    "  -h, --help         show this text\n";
constexpr auto kConfigureDelay = std::chrono::milliseconds(500);
// A day: longer would keep a relay its client left as good as for ever.
constexpr unsigned long kMaxHalfOpenTimeoutSeconds = 86400;
// Relay loops are one per core the daemon may run on, up to this many.
constexpr unsigned kMaxRelayLoops = 16;

// One relay loop per core of the daemon's affinity mask; with one core the main loop
// relays too, as a second loop on that core would only add hand-overs.
unsigned relayLoopsForCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    unsigned cores = static_cast<unsigned>(CPU_COUNT(&set));
    if (cores < 2) return 0;
    return cores < kMaxRelayLoops ? cores : kMaxRelayLoops;
}

void detachStandardStreams() {
    ::close(0);
    ::close(1);
    ::close(2);
    ::open("/dev/null", O_RDONLY);
    ::open("/dev/null", O_RDWR);
    ::open("/dev/null", O_RDWR);
}

// Every relayed connection holds two descriptors; a busy machine needs more than the
// usual soft limit.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int usage() {
    fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool foreground = false;
    uint32_t mark = kDefaultMark;
    std::chrono::microseconds halfOpenTimeout = webd::kRelayHalfOpenTimeout;
    int logThreshold = kDefaultLogThreshold;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else if (a == "--log-level" && i + 1 < argc) {
            logThreshold = zelmorlogger_level_named(argv[++i]);
            if (logThreshold < 0) {
                fprintf(stderr, "ZelmorSurfgard: unknown log level '%s'\n", argv[i]);
                return usage();
            }
        } else if (a == "-f" || a == "--foreground") {
            foreground = true;
        } else if (a == "--mark" && i + 1 < argc) {
            char* end = nullptr;
            unsigned long v = strtoul(argv[++i], &end, 0);
            if (!end || *end || v == 0 || v > 0xffffffffUL) return usage();
            mark = static_cast<uint32_t>(v);
        } else if (a == "--half-open-timeout" && i + 1 < argc) {
            char* end = nullptr;
            unsigned long v = strtoul(argv[++i], &end, 10);
            if (!end || *end || v == 0 || v > kMaxHalfOpenTimeoutSeconds) return usage();
            halfOpenTimeout = std::chrono::seconds(v);
        } else {
            return usage();
        }
    }

    if (::chdir("/") != 0) return 1;
    if (!foreground) detachStandardStreams();
    zelmorlogger_set_threshold(logThreshold);
    zelmorlogger_open("ZelmorWebD", "com.zelmor.macbastion");

    foundation::RunLoop& loop = foundation::RunLoop::current();
    foundation::EventSource term =
        loop.addSignal(SIGTERM, [&loop](const signalfd_siginfo&) { loop.stop(); });

    std::string pidPath = foundation::paths::get(foundation::paths::Location::WebdPidFile);
    webd::PidFileResult pidResult;
    foundation::UniqueFd pidFd = webd::getPidFile(pidPath, &pidResult);
    if (!pidFd) {
        zelmorlogger_close();
        // Another daemon running is no failure of this start.
        return pidResult == webd::PidFileResult::HeldElsewhere ? 0 : 1;
    }
    raiseDescriptorLimit();

    foundation::Resources resources = foundation::Resources::fromEnvironment();
    std::string magic = resources.path("magic/magic.mime");
    if (::access(magic.c_str(), R_OK) == 0)
        QOVsetMagicPath(magic.c_str());
    else
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "%s",
                   "Unable to access magic.mime.  Expect some impairment to streaming "
                   "functionality.");

    {
        webd::NftInterceptionLink link(mark);
        JEBBlockPageNotificationHandler& blockEvents =
            JEBBlockPageNotificationHandler::sharedBlockPageNotificationHandler();
        webd::QOVSurfgardDaemon daemon(
            loop,
            {link, QOVFilterRequestBroker::sharedFilterRequestBroker(), blockEvents, resources,
             [&blockEvents] { blockEvents.vendService(); }},
            webd::SurfgardOptions{.halfOpenTimeout = halfOpenTimeout,
                                  .socketMark = mark,
                                  .relayLoops = relayLoopsForCores()});
        foundation::EventSource start =
            loop.addTimer(kConfigureDelay, [&daemon] { daemon.configure(); });
        loop.run();
        daemon.shutdown();
    }

    webd::releasePidFile(pidPath, std::move(pidFd));
    zelmorlogger_close();
    return 0;
}
