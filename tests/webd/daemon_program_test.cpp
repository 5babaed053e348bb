// The ZelmorSurfgard program: its pid lock against a second start and its stop on
// SIGTERM. As root it runs in a network namespace of the test's own, where it attaches
// its nftables table; otherwise it waits for a link it cannot use, which SIGTERM must
// end just the same.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/PrivateBus.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

const std::string kProgram = ZELMOR_BINARY_DIR "/src/webd/daemon/ZelmorSurfgard";

pid_t start(bool ownNamespace) {
    pid_t pid = fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (ownNamespace && unshare(CLONE_NEWNET) != 0) _exit(126);
        execl(kProgram.c_str(), kProgram.c_str(), "--foreground", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Waits for the child's exit up to `limit`; -1 when it has not ended.
int exitWithin(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    if (!zelmor_test::waitUntil([&] { return waitpid(pid, &status, WNOHANG) != 0; }, limit,
                                "the daemon's exit"))
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The command line alone: exit status and what it printed on both streams.
struct CommandRun {
    int status;
    std::string out;
};

CommandRun runWith(const std::string& arguments) {
    std::string command = kProgram + " " + arguments + " 2>&1";
    CommandRun r{-1, {}};
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// What starting this program and letting it end costs on this machine just now: the
// slowest of three runs that print the usage (the sanitizers' start and exit checks
// included).
std::chrono::milliseconds startAndEndCost() {
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < 3; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        runWith("--help");
        slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(slowest);
}

TEST(DaemonProgram, ASecondStartExitsZeroAndSigtermEndsTheFirstWithinASecond) {
    char tmpl[] = "/tmp/zelmor-webd-prog-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl;
    std::filesystem::create_directories(dir + "/run");
    setenv("ZELMOR_ROOT", dir.c_str(), 1);
    setenv("ZELMOR_LOG_CAPTURE", (dir + "/log").c_str(), 1);
    zelmor_test::PrivateBus bus;
    bool root = geteuid() == 0;
    std::string pidPath = dir + "/run/com.zelmor.jeb.webd.pid";

    pid_t first = start(root);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(zelmor_test::waitUntil([&] { return readFile(pidPath) == std::to_string(first); },
                                       zelmor_test::kHangLimit, "the first daemon's pid file"));

    pid_t second = start(false);
    EXPECT_EQ(exitWithin(second, zelmor_test::kHangLimit), 0);
    EXPECT_EQ(readFile(pidPath), std::to_string(first));
    EXPECT_NE(readFile(dir + "/log").find("flock failed on '" + pidPath + "': "),
              std::string::npos);

    // Past the start-up delay, so that the daemon is attached or waiting for the link.
    EXPECT_TRUE(zelmor_test::waitUntil(
        [&] {
            std::string log = readFile(dir + "/log");
            return log.find("ERROR! Unable to load ZelmorSurfgard.") != std::string::npos ||
                   log.find("Unable to read the web-protection settings") != std::string::npos;
        },
        zelmor_test::kHangLimit, "the daemon to attach or to wait for the link"));
    // The daemon stops within a second of SIGTERM, whatever it is doing: its own bound.
    // What any end of this program costs on this machine (measured just before, and
    // taken twice for a load that changes) comes on top.
    auto limit = 1000ms + 2 * startAndEndCost();
    kill(first, SIGTERM);
    int status = exitWithin(first, limit);
    if (status < 0) kill(first, SIGKILL), waitpid(first, nullptr, 0);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(std::filesystem::exists(pidPath));

    unsetenv("ZELMOR_LOG_CAPTURE");
    unsetenv("ZELMOR_ROOT");
    std::filesystem::remove_all(dir);
}

TEST(DaemonProgram, HelpDocumentsTheLogLevelAndAnUnknownLevelIsRefused) {
    struct Case {
        const char* arguments;
        int status;
        const char* shows;
    } cases[] = {
        {"--help", 0, "--log-level LEVEL  least severe level sent to the system journal"},
        {"-h", 0, "notice (default)"},
        {"--log-level loud", 2, "unknown log level 'loud'"},
        {"--log-level", 2, "usage: ZelmorSurfgard"},
    };
    for (const Case& c : cases) {
        CommandRun r = runWith(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments;
        EXPECT_NE(r.out.find(c.shows), std::string::npos) << c.arguments << ": " << r.out;
    }
}

}  // namespace
