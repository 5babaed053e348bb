#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "foundation/loop/Connection.h"
#include "foundation/loop/RunLoop.h"
#include "foundation/loop/Service.h"
#include "support/HostilePeer.h"

using namespace foundation;
using namespace foundation::dobj;

namespace {
const Protocol kPolicyEcho("ZelmorPolicyEcho",
                           {{"echo:", {{Type::Object, true}}, Type::Object, false}});

enum ChildResult {
    kOk = 0,
    kOwnedAName = 1,
    kCallFailed = 2,
    kNoPrivilegeDrop = 3,
    kProtectedAnswered = 4
};
}  // namespace

// The product's bus policy on a bus that denies by default: only root owns the
// system's names, and anybody may call them; the services themselves admit nobody
// they were not told to serve.
TEST(BusPolicy, OnlyRootOwnsTheSystemsNamesAndAnybodyCallsThem) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to own names and to start an unprivileged caller";
    zelmor_test::PrivateBus bus(zelmor_test::kProductPolicyBus);
    ASSERT_TRUE(zelmor_test::letAnybodyReach(bus));

    RunLoop loop;
    auto echo = [](const Selector&, const Array& args, const ChildConnection&) { return args[0]; };
    Service service(loop, "ZelmorPolicyEcho", kPolicyEcho, nullptr, echo,
                    Service::Access::Everybody);
    // Registered without saying whom it serves: root and its own user only.
    Service guarded(loop, "ZelmorPolicyGuarded", kPolicyEcho, nullptr, echo);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(kNoPrivilegeDrop);
        RunLoop childLoop;
        try {
            Service mine(childLoop, "ZelmorPolicyOther", kPolicyEcho, nullptr, nullptr);
            _exit(kOwnedAName);
        } catch (const Exception&) {
        }
        try {
            auto c = Connection::connect(childLoop, "ZelmorPolicyEcho", {}, nullptr);
            if (!c || c->call(kPolicyEcho, *kPolicyEcho.find("echo:"), {7}) != Value(7))
                _exit(kCallFailed);
        } catch (const Exception&) {
            _exit(kCallFailed);
        }
        try {
            auto c = Connection::connect(childLoop, "ZelmorPolicyGuarded", {}, nullptr);
            if (!c) _exit(kCallFailed);
            c->call(kPolicyEcho, *kPolicyEcho.find("echo:"), {7});
            _exit(kProtectedAnswered);
        } catch (const Exception& e) {
            if (e.name() != errors::kAuthenticationFailed) _exit(kCallFailed);
        }
        _exit(kOk);
    }
    // The service answers from this loop while the child calls.
    int status = -1;
    auto child = loop.addChild(pid, [&](const siginfo_t& si) { status = si.si_status; });
    ASSERT_TRUE(loop.runUntil([&] { return status >= 0; }, std::chrono::milliseconds(10000)));
    EXPECT_EQ(status, kOk);
}

// Notices mean something only from the owners of the system's names, who are root;
// anybody else's, to everybody or to one receiver, never leave the bus daemon, so no
// receiver has to read one (its bus library would, whole) before dropping it.
TEST(BusPolicy, OnlyRootPostsNotifications) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to post as nobody";
    zelmor_test::PrivateBus bus(zelmor_test::kProductPolicyBus);
    ASSERT_TRUE(zelmor_test::letAnybodyReach(bus));
    RunLoop loop;
    NotificationCenter center(loop);
    std::vector<Notification> seen;
    auto observer = center.addObserver("com.zelmor.test.Notice",
                                       [&](const Notification& n) { seen.push_back(n); });
    const std::string receiver = center.uniqueName();
    zelmor_test::Peer nobody(true, [&] {
        auto raw = zelmor_test::rawBus();
        if (!raw) return 1;
        postNotification(raw.get(), "com.zelmor.test.Notice", "to everybody", {});
        zelmor_test::postLargeNotice(raw.get(), "com.zelmor.test.Notice", "to the receiver", {},
                                     1000, receiver);
        return zelmor_test::routedByDaemon(raw.get()) ? 0 : 2;
    });
    ASSERT_TRUE(loop.runUntil([&] { return !nobody.running(); }, std::chrono::seconds(20)));
    ASSERT_EQ(nobody.wait(), 0) << "100: no privilege drop";
    // Root's notice comes behind them.
    RunLoop rootLoop;
    NotificationCenter root(rootLoop);
    root.post("com.zelmor.test.Notice", "root's");
    ASSERT_TRUE(loop.runUntil([&] { return !seen.empty(); }, std::chrono::seconds(5)));
    loop.runUntil([] { return false; }, std::chrono::milliseconds(100));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].object, "root's");
}
