#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "DaemonFixture.h"
#include "autoupdate/daemon/NetworkWatch.h"

using namespace autoupdate;
using namespace update_test;

namespace {

bool canMakeNetworkNamespaces() {
    pid_t pid = fork();
    if (pid == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// In a namespace of its own with only loopback: no default route, until one is
// added, which the watch reports.
TEST(NetworkWatch, DefaultRouteInAFreshNamespace) {
    if (!canMakeNetworkNamespaces()) GTEST_SKIP() << "needs root to make a network namespace";
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(10);
        if (ipv4NetworkUp()) _exit(11);
        foundation::RunLoop loop;
        int changes = 0;
        NetworkWatch watch(loop, [&] { ++changes; });
        if (!watch.start()) _exit(12);
        if (system("ip link set lo up && ip route add default dev lo") != 0) _exit(13);
        if (!loop.runUntil([&] { return changes > 0; }, std::chrono::seconds(5))) _exit(14);
        _exit(ipv4NetworkUp() ? 0 : 15);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Worker, JobsThatNeedTheNetwork) {
    if (!canMakeNetworkNamespaces()) GTEST_SKIP() << "needs root to make a network namespace";
    DaemonWorld w;
    DaemonProcess d({}, w.world, true, {"unshare", "--net", "--"});
    ASSERT_TRUE(d.running());
    // Update-now from the world socket needs no network check.
    ASSERT_EQ(ask(w.world, kLKUpdateNow)->code, kLKAccepted);
    auto lines = w.traceLines(3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "job 0");
    // From root it is dropped for want of a default route: the lock is given back.
    ASSERT_EQ(ask(w.secure, kLKUpdateNow)->code, kLKAccepted);
    ASSERT_TRUE(zelmor_test::waitUntil([&] { return !fs::exists(w.lockFile); },
                                       zelmor_test::kHangLimit, "the update lock given back"));
    EXPECT_EQ(w.traceLines(4, std::chrono::milliseconds(300)).size(), 3u);
    EXPECT_EQ(w.currentStatus().state, kLKStatusUpToDate);

    // With a default route in the daemon's namespace the same request runs.
    std::string ns = "nsenter --net=/proc/" + std::to_string(d.pid()) + "/ns/net ";
    ASSERT_EQ(system((ns + "ip link set lo up").c_str()), 0);
    ASSERT_EQ(system((ns + "ip route add default dev lo").c_str()), 0);
    ASSERT_EQ(ask(w.secure, kLKUpdateNow)->code, kLKAccepted);
    lines = w.traceLines(6);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3], "job 2");
    d.stop();
}
