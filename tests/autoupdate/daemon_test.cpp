#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "DaemonFixture.h"
#include "foundation/resources/PropertyList.h"

using namespace autoupdate;
using namespace update_test;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

int exitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

foundation::Value persisted(const std::string& file) {
    auto v = foundation::readPropertyListFile(file);
    return v ? v.value() : foundation::Value();
}

}  // namespace

TEST(DaemonStartup, NotRootCreatesNothing) {
    DaemonWorld w;
    DaemonProcess d({}, w.world, false,
                    {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    EXPECT_EQ(exitCode(d.stop(0)), 13);
    EXPECT_TRUE(fs::is_empty(w.root / "run") ||
                (!fs::exists(w.pidFile) && !fs::exists(w.world) && !fs::exists(w.secure)));
}

TEST(DaemonStartup, PidLockAndStopSignals) {
    DaemonWorld w;
    for (int sig : {SIGTERM, SIGINT, SIGABRT}) {
        RootDir::write(w.pidFile, "123456789012345\nleft over\n");
        auto d = w.start();
        ASSERT_TRUE(d->running());
        EXPECT_EQ(readFile(w.pidFile), std::to_string(d->pid()) + "\n");

        // A second daemon finds the lock held and leaves the file alone.
        DaemonProcess second({}, w.world, false);
        EXPECT_EQ(exitCode(second.stop(0)), EWOULDBLOCK);
        EXPECT_EQ(readFile(w.pidFile), std::to_string(d->pid()) + "\n");

        EXPECT_EQ(exitCode(d->stop(sig)), 0) << sig;
        EXPECT_FALSE(fs::exists(w.pidFile));
        EXPECT_FALSE(fs::exists(w.world));
        EXPECT_FALSE(fs::exists(w.secure));
    }
}

TEST(DaemonStartup, InheritedDescriptorsKeptOnlyWithDebugSwitch) {
    DaemonWorld w;
    struct Case {
        std::vector<std::string> args;
        bool kept;
    } cases[] = {{{"-d"}, true}, {{"-dx"}, false}, {{"x", "-d"}, false}, {{}, false}};
    for (const auto& c : cases) {
        int fd = open("/dev/null", O_RDONLY);  // inherited: no close-on-exec
        int high = fcntl(fd, F_DUPFD, 40);
        close(fd);
        auto d = std::make_unique<DaemonProcess>(c.args, w.world);
        close(high);
        ASSERT_TRUE(d->running());
        std::string link = "/proc/" + std::to_string(d->pid()) + "/fd/" + std::to_string(high);
        EXPECT_EQ(fs::exists(fs::symlink_status(link)), c.kept)
            << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(exitCode(d->stop()), 0);
    }
}

TEST(DaemonStartup, HangUpThenTerminateAreBothTaken) {
    DaemonWorld w;
    auto d = w.start();
    auto sub = connectTo(w.world);
    ASSERT_TRUE(sendMessage(sub.get(), kLKSubscribe));
    // Make sure the subscription is in before the signals.
    EXPECT_EQ(w.currentStatus().state, kLKStatusUpToDate);
    kill(d->pid(), SIGHUP);
    kill(d->pid(), SIGTERM);
    // The reload pushes the status to the subscriber; the stop ends the daemon.
    auto pushed = receiveMessage(sub.get());
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->record.state, kLKStatusUpToDate);
    EXPECT_EQ(exitCode(d->stop(0)), 0);
}

TEST(StatusServer, StatusRequests) {
    DaemonWorld w;
    w.setScript(
        "await go\nreport 4 url=http://updates.example/av\nawait done\nreport 0 "
        "url=http://updates.example/av\n");
    auto d = w.start();
    lk_status_record current = w.currentStatus();
    EXPECT_EQ(current.state, kLKStatusUpToDate);

    // A request carrying the current record waits; one whose timestamp alone differs too.
    auto waiter = connectTo(w.world);
    ASSERT_TRUE(sendMessage(waiter.get(), kLKGetStatus, current));
    lk_status_record older = current;
    older.timestamp -= 100;
    auto waiter2 = connectTo(w.world);
    ASSERT_TRUE(sendMessage(waiter2.get(), kLKGetStatus, older));
    // A request whose text field has no terminator is compared within the field.
    lk_status_record noNul = current;
    memset(noNul.server_url, 'A', sizeof noNul.server_url);
    auto m = ask(w.world, kLKGetStatus, noNul);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->code, kLKAccepted);
    // A message in two writes is one message.
    auto split = connectTo(w.world);
    lk_ipc_message whole{};
    whole.code = kLKGetStatus;
    whole.record = statusWith(kLKStatusNone);
    ASSERT_TRUE(sendBytes(split.get(), &whole, 1000));
    ASSERT_TRUE(
        sendBytes(split.get(), reinterpret_cast<char*>(&whole) + 1000, sizeof whole - 1000));
    EXPECT_TRUE(receiveMessage(split.get()));
    // A silent client does not hold up anyone.
    auto silent = connectTo(w.world);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(ask(w.world, kLKGetStatus, statusWith(kLKStatusNone)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

    // A second request on a waiting connection closes it.
    auto twice = connectTo(w.world);
    ASSERT_TRUE(sendMessage(twice.get(), kLKGetStatus, current));
    EXPECT_FALSE(receiveMessage(twice.get(), std::chrono::milliseconds(200)));
    ASSERT_TRUE(sendMessage(twice.get(), kLKGetStatus, current));
    EXPECT_TRUE(closedByPeer(twice.get()));

    // The waiters sleep until the status changes.
    EXPECT_FALSE(receiveMessage(waiter.get(), std::chrono::milliseconds(200)));
    EXPECT_FALSE(receiveMessage(waiter2.get(), std::chrono::milliseconds(10)));
    auto reply = ask(w.world, kLKUpdateNow);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, kLKAccepted);
    w.release("go");
    auto woken = receiveMessage(waiter.get());
    ASSERT_TRUE(woken);
    EXPECT_EQ(woken->record.state, kLKStatusChecking);
    EXPECT_EQ(woken->record.trigger, kLKTriggerWorld);
    EXPECT_TRUE(receiveMessage(waiter2.get()));
    // The silent client is gone after the limit.
    EXPECT_TRUE(closedByPeer(silent.get(), std::chrono::seconds(8)));
    w.release("done");
    EXPECT_EQ(d->stop(), 0);
}

TEST(StatusServer, ClientTablesHoldThirtyTwo) {
    DaemonWorld w;
    auto d = w.start();
    lk_status_record current = w.currentStatus();
    for (uint32_t code : {uint32_t{kLKGetStatus}, uint32_t{kLKSubscribe}}) {
        std::vector<foundation::UniqueFd> clients;
        for (int i = 0; i < 32; ++i) {
            clients.push_back(connectTo(w.world));
            ASSERT_TRUE(sendMessage(clients.back().get(), code, current));
        }
        // All 32 are in once a later request has been answered.
        EXPECT_TRUE(ask(w.world, kLKGetStatus, statusWith(kLKStatusNone)));
        auto extra = connectTo(w.world);
        ASSERT_TRUE(sendMessage(extra.get(), code, current));
        EXPECT_TRUE(closedByPeer(extra.get())) << code;
        for (auto& c : clients)
            EXPECT_FALSE(closedByPeer(c.get(), std::chrono::milliseconds(1))) << code;
    }
    // A subscriber that hangs up gives its place to the next one.
    d->stop();
}

TEST(StatusServer, UpdateNowAndItsEnd) {
    DaemonWorld w;
    w.setScript(
        "report 4 kind=0 url=http://updates.example/av\nawait finish\nreport 1 kind=0 "
        "url=http://updates.example/av\n");
    auto d = w.start();
    auto r = ask(w.world, kLKUpdateNow);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, kLKAccepted);
    ASSERT_GE(w.traceLines(2).size(), 2u);
    // While busy: accepted, and no second job.
    r = ask(w.secure, kLKUpdateNow);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, kLKAccepted);
    EXPECT_EQ(r->record.state, kLKStatusChecking);
    EXPECT_TRUE(fs::exists(w.lockFile));
    w.release("finish");
    auto lines = w.traceLines(4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "job 0");
    EXPECT_EQ(lines[3], "end");
    auto log = waitForLines(w.logFile, 2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1].find("Checked primary server http://updates.example/av at "),
              std::string::npos);
    EXPECT_NE(log[1].find("Zelmor Anti-Virus was updated"), std::string::npos);
    EXPECT_EQ(d->stop(), 0);
    EXPECT_FALSE(fs::exists(w.lockFile));
    auto saved = persisted(w.statusFile);
    EXPECT_EQ(saved["LastState"].integerOr(-1), kLKStatusUpdated);
    EXPECT_EQ(saved["LastServerURL"].stringOr(""), "http://updates.example/av");
    EXPECT_EQ(saved["LastTrigger"].integerOr(-1), kLKTriggerWorld);
    EXPECT_EQ(w.traceLines(5, std::chrono::milliseconds(300)).size(), 4u);  // no second job ran
}

TEST(StatusServer, UnusablePreferencesRefuseUpdates) {
    DaemonWorld w(foundation::Dictionary{{"PrimaryServerType", 3}});
    auto d = w.start();
    EXPECT_EQ(w.currentStatus().state, kLKStatusNotConfigured);
    auto r = ask(w.world, kLKUpdateNow);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, kLKRefused);
    // Preferences changed: only root may say so.
    r = ask(w.world, kLKPreferencesChanged);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, kLKRefused);
    RootDir::writePlist(w.root / "etc/zelmor/com.zelmor.wob.plist", DaemonWorld::usable());
    EXPECT_EQ(ask(w.world, kLKPreferencesChanged)->record.state, kLKStatusNotConfigured);
    r = ask(w.secure, kLKPreferencesChanged);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, kLKAccepted);
    EXPECT_EQ(r->record.state, kLKStatusUpToDate);
    d->stop();
}

TEST(StatusServer, CancelTable) {
    // What root does on its own socket once the update runs: an update it follows or
    // asks for is its own.
    enum class Root { Nothing, Follows, AsksToo };
    struct Case {
        const char* name;
        bool fromWorld;    // the update was asked for on the world socket
        bool cancelWorld;  // the cancel comes on the world socket
        const char* firstState;
        uint32_t reply;
        Root root = Root::Nothing;
    } cases[] = {
        {"owner cancels a root update", false, false, "4", kLKAccepted},
        {"anyone cancels a world update", true, true, "4", kLKAccepted},
        {"world cannot cancel a root update", false, true, "4", kLKRefused},
        {"nobody cancels an installation", false, false, "5", kLKRefused},
        {"world cannot cancel a world update root follows", true, true, "4", kLKRefused,
         Root::Follows},
        {"world cannot cancel a world update root asked for too", true, true, "4", kLKRefused,
         Root::AsksToo},
        {"owner cancels a world update it follows", true, false, "4", kLKAccepted, Root::Follows},
    };
    for (const auto& c : cases) {
        DaemonWorld w;
        w.setScript(std::string("report ") + c.firstState +
                    " url=http://u/\nawait next\nreport 2 url=http://u/\nawait last\nreport 1 "
                    "url=http://u/\n");
        auto d = w.start();
        ASSERT_EQ(ask(c.fromWorld ? w.world : w.secure, kLKUpdateNow)->code, kLKAccepted);
        ASSERT_GE(w.traceLines(2).size(), 2u);
        if (c.root == Root::Follows) {
            ASSERT_TRUE(ask(w.secure, kLKGetStatus, statusWith(kLKStatusNone)));
        } else if (c.root == Root::AsksToo) {
            ASSERT_EQ(ask(w.secure, kLKUpdateNow)->code, kLKAccepted);
        }
        auto waiter = connectTo(w.world);
        lk_status_record seen = w.currentStatus();
        ASSERT_TRUE(sendMessage(waiter.get(), kLKGetStatus, seen));
        auto r = ask(c.cancelWorld ? w.world : w.secure, kLKCancelUpdate);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code, c.reply) << c.name;
        if (c.reply == kLKAccepted) {
            auto m = receiveMessage(waiter.get());
            ASSERT_TRUE(m);
            EXPECT_EQ(m->record.state, kLKStatusCancelling) << c.name;
            ASSERT_TRUE(sendMessage(waiter.get(), kLKGetStatus, m->record));
            w.release("next");
            m = receiveMessage(waiter.get());
            ASSERT_TRUE(m);
            EXPECT_EQ(m->record.state, kLKStatusCancelled) << c.name;
            // The job ends once its report was answered (and the state persisted).
            auto lines = w.traceLines(4);
            EXPECT_EQ(lines.back(), "end");
            EXPECT_EQ(persisted(w.statusFile)["LastState"].integerOr(-1), kLKStatusCancelled);
        } else {
            w.release("next");
            w.release("last");
            EXPECT_EQ(w.traceLines(5).back(), "end");
        }
        d->stop();
    }
}

// Update-now on the world socket starts one update per user and interval; root is
// not held off. A refusal is "refused", which the client reports as an update it
// cannot perform now.
TEST(StatusServer, WorldStartsOnePerUserAndInterval) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to ask as other users";
    constexpr auto kInterval = std::chrono::seconds(5);
    constexpr uid_t kOther = 65500;
    const uid_t nobody = zelmor_test::kNobody;
    DaemonWorld w;
    chmod(w.root.path().c_str(), 0755);  // other users reach the world socket
    setenv("ZELMOR_ENGINE_START_INTERVAL",
           std::to_string(std::chrono::milliseconds(kInterval).count()).c_str(), 1);
    auto d = w.start();
    unsetenv("ZELMOR_ENGINE_START_INTERVAL");
    ASSERT_TRUE(d->running());

    // Asks for an update as `as`; a start runs one job, which ends before the next
    // request (one made while a job runs starts nothing either way).
    size_t jobs = 0;
    auto updateNow = [&](uid_t as, bool secure = false) {
        int reply = askAs(as, secure ? w.secure : w.world, kLKUpdateNow);
        if (reply == static_cast<int>(kLKAccepted)) ++jobs;
        EXPECT_EQ(w.traceLines(3 * jobs).size(), 3 * jobs);
        return reply;
    };
    auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(updateNow(nobody), static_cast<int>(kLKAccepted));
    auto started = std::chrono::steady_clock::now();  // the daemon's start lies before
    int again = updateNow(nobody);
    if (std::chrono::steady_clock::now() >= asked + kInterval)
        GTEST_SKIP() << "the machine took longer than the interval to ask twice";
    EXPECT_EQ(again, static_cast<int>(kLKRefused)) << "nobody's second";
    EXPECT_EQ(updateNow(kOther), static_cast<int>(kLKAccepted)) << "another user's first";
    for (bool secure : {false, false, true})
        EXPECT_EQ(updateNow(0, secure), static_cast<int>(kLKAccepted)) << "root " << secure;
    // No job the refusal might have started after all.
    EXPECT_EQ(w.traceLines(3 * jobs + 1, std::chrono::milliseconds(300)).size(), 3 * jobs);
    // Once the interval since nobody's start has passed, nobody starts one again.
    std::this_thread::sleep_until(started + kInterval);
    EXPECT_EQ(updateNow(nobody), static_cast<int>(kLKAccepted)) << "after the interval";
    d->stop();
}

TEST(StatusServer, LockTimes) {
    struct Case {
        const char* name;
        int offset;  // seconds from now
        size_t bytes;
        uint32_t reply;
    } cases[] = {
        {"30 s ago", -30, 4, kLKRefused},
        {"100 s ago", -100, 4, kLKAccepted},
        {"in the future", 50, 4, kLKAccepted},
        {"3 bytes", -30, 3, kLKAccepted},
    };
    DaemonWorld w;
    auto d = w.start();
    for (const auto& c : cases) {
        auto when = static_cast<int32_t>(time(nullptr) + c.offset);
        RootDir::write(w.lockFile, std::string(reinterpret_cast<char*>(&when), c.bytes));
        auto r = ask(w.world, kLKUpdateNow);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code, c.reply) << c.name;
        if (c.reply == kLKAccepted) {
            // The daemon took the lock, emptied it, and gives it up when the update ends.
            ASSERT_TRUE(zelmor_test::waitUntil([&] { return !fs::exists(w.lockFile); },
                                               zelmor_test::kHangLimit,
                                               "the update lock given back"));
        }
    }
    // A link in the lock's place is not followed, and refuses the update.
    RootDir::write(w.root / "target", "keep");
    fs::create_symlink(w.root / "target", w.lockFile);
    EXPECT_EQ(ask(w.world, kLKUpdateNow)->code, kLKRefused);
    EXPECT_EQ(readFile(w.root / "target"), "keep");
    d->stop();
}

TEST(DaemonStop, WhileIdleWaitersGetInterrupted) {
    DaemonWorld w;
    auto d = w.start();
    auto waiter = connectTo(w.world);
    ASSERT_TRUE(sendMessage(waiter.get(), kLKGetStatus, w.currentStatus()));
    EXPECT_TRUE(ask(w.world, kLKGetStatus, statusWith(kLKStatusNone)));
    kill(d->pid(), SIGTERM);
    auto m = receiveMessage(waiter.get());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->record.state, kLKStatusInterrupted);
    EXPECT_TRUE(closedByPeer(waiter.get()));
    EXPECT_EQ(exitCode(d->stop(0)), 0);
    EXPECT_FALSE(fs::exists(w.statusFile));
}

TEST(DaemonStop, DuringAnUpdate) {
    struct Case {
        const char* name;
        const char* before;  // reported before the stop
        const char* after;   // reported after the stop
        int persistedState;  // -1: nothing persisted
        bool resumes;
    } cases[] = {
        {"download", "report 2 url=http://u/ bytes=1/10", "report 2 url=http://u/ bytes=2/10", -1,
         false},
        {"installation", "report 5 url=http://u/", "report 5 url=http://u/", kLKStatusInterrupted,
         true},
        {"installation that ended", "report 5 url=http://u/", "report 1 url=http://u/",
         kLKStatusUpdated, false},
    };
    for (const auto& c : cases) {
        DaemonWorld w;
        w.setScript(std::string(c.before) + "\nawait stop\n" + c.after + "\n");
        auto d = w.start();
        ASSERT_EQ(ask(w.world, kLKUpdateNow)->code, kLKAccepted);
        ASSERT_GE(w.traceLines(2).size(), 2u);
        ASSERT_TRUE(signalTaken(d->pid(), SIGTERM));
        // The daemon stops once the worker reports, and answers that report with abort.
        EXPECT_TRUE(ask(w.world, kLKGetStatus, statusWith(kLKStatusNone)));
        w.release("stop");
        EXPECT_EQ(exitCode(d->stop(0)), 0) << c.name;
        auto lines = w.traceLines(4);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[2].substr(lines[2].size() - 1), "1") << c.name;  // answered with abort
        auto saved = persisted(w.statusFile);
        EXPECT_EQ(saved["LastState"].integerOr(-1), c.persistedState) << c.name;

        // The next start follows a stopped installation, and arms nothing before it ends.
        size_t before = w.traceLines(4).size();
        auto again = w.start();
        if (c.resumes) {
            auto after = w.traceLines(before + 3);
            ASSERT_EQ(after.size(), before + 3) << c.name;
            EXPECT_EQ(after[before], "resume 13");
            EXPECT_EQ(after[before + 1], "answer 1 0");
            EXPECT_EQ(persisted(w.statusFile)["LastState"].integerOr(-1), kLKStatusUpdated);
        } else {
            EXPECT_EQ(w.currentStatus().state,
                      c.persistedState < 0 ? kLKStatusUpToDate : c.persistedState);
            EXPECT_EQ(w.traceLines(before + 1, std::chrono::milliseconds(300)).size(), before)
                << c.name;
        }
        again->stop();
    }
}

TEST(DaemonStop, FinalReportWithMoreKeepsTheLock) {
    DaemonWorld w;
    w.setScript(
        "report 6 error=2 url=http://first/ more\nawait second\nreport 0 kind=3 "
        "url=http://second/\n");
    auto d = w.start();
    auto waiter = connectTo(w.world);
    lk_status_record current = w.currentStatus();
    ASSERT_TRUE(sendMessage(waiter.get(), kLKGetStatus, current));
    ASSERT_EQ(ask(w.secure, kLKUpdateNow)->code, kLKAccepted);
    auto log = waitForLines(w.logFile, 2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1].find("Could not contact primary server http://first/"), std::string::npos);
    EXPECT_EQ(persisted(w.statusFile)["LastState"].integerOr(-1), kLKStatusDownloadError);
    EXPECT_TRUE(fs::exists(w.lockFile));
    EXPECT_FALSE(receiveMessage(waiter.get(), std::chrono::milliseconds(200)));
    // Nor does a client that asks now with what it saw before: the primary's failure
    // is not the end of the update. Someone asking for the first time is answered.
    auto late = connectTo(w.world);
    ASSERT_TRUE(sendMessage(late.get(), kLKGetStatus, current));
    EXPECT_FALSE(receiveMessage(late.get(), std::chrono::milliseconds(200)));
    EXPECT_EQ(w.currentStatus().state, kLKStatusDownloadError);
    w.release("second");
    for (int fd : {waiter.get(), late.get()}) {
        auto m = receiveMessage(fd);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->record.state, kLKStatusUpToDate);
        EXPECT_EQ(m->record.server_kind, kLKSecondaryHttp);
    }
    d->stop();
}
