// The update daemon itself, started after a stop during an installation, following
// the install helper that stop left running.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "DaemonFixture.h"

using namespace autoupdate;
using namespace update_test;

extern char** environ;

namespace {

const std::string kDaemon = std::string(ZELMOR_BINARY_DIR) + "/src/autoupdate/ZelmorAutoUpdate";
const std::string kTrellick = std::string(ZELMOR_BINARY_DIR) + "/src/tools/Trellick";

// The first status that differs from `known`, asked on a fresh connection: the
// daemon answers once its status changes.
lk_status_record nextStatus(const std::string& socket, const lk_status_record& known) {
    auto m = ask(socket, kLKGetStatus, known);
    return m ? m->record : statusWith(-1);
}

TEST(DaemonResume, FollowsTheHelperLeftRunningToItsEnd) {
    DaemonWorld w;
    std::string up = w.root / "up", go = w.root / "go";
    mkfifo(up.c_str(), 0600);
    mkfifo(go.c_str(), 0600);
    // A package whose deployer holds the installation until the test lets it go.
    std::string deployer = w.root / "pkg/Contents/MacOS/Rollsetter";
    RootDir::write(deployer,
                   "#!/bin/sh\necho up > " + up + "\nread x < " + go + "\necho Optimizing\n");
    chmod(deployer.c_str(), 0755);
    std::string restart = w.root / "var/cache/zelmor/com.zelmor.wob/Download";
    RootDir::write(restart + "/rstrtidx.txt", "");
    std::string pidFile = w.root / "run/com.zelmor.wob.trellick.pid";

    // What the stopped daemon left: the helper running, state 13 persisted.
    std::string package = w.root / "pkg";
    char* argv[] = {const_cast<char*>(kTrellick.c_str()), package.data(), nullptr};
    pid_t helper = 0;
    ASSERT_EQ(posix_spawn(&helper, kTrellick.c_str(), nullptr, nullptr, argv, environ), 0);
    std::getline(std::ifstream(up), package);
    RootDir::writePlist(
        w.statusFile, foundation::Dictionary{{"LastState", kLKStatusInterrupted},
                                             {"LastServerType", kLKPrimaryHttp},
                                             {"LastServerURL", "http://updates.example/av"},
                                             {"LastTimeStamp", static_cast<int64_t>(time(nullptr))},
                                             {"LastTrigger", kLKTriggerSchedule}});

    DaemonProcess daemon({}, w.world, true, {}, kDaemon);
    ASSERT_TRUE(daemon.running());
    lk_status_record seen = w.currentStatus();
    if (seen.state == kLKStatusInterrupted) seen = nextStatus(w.world, seen);
    EXPECT_EQ(seen.state, kLKStatusInstalling);
    EXPECT_STREQ(seen.server_url, "http://updates.example/av");

    std::ofstream(go) << "go\n";
    seen = nextStatus(w.world, seen);
    EXPECT_EQ(seen.state, kLKStatusUpdated);
    int status = 0;
    waitpid(helper, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(pidFile));
    EXPECT_FALSE(fs::exists(restart));
    // The daemon answers waiting clients before it writes the final status: once it
    // has stopped, that write is done.
    EXPECT_EQ(WEXITSTATUS(daemon.stop()), 0);
    auto saved = foundation::readPropertyListFile(w.statusFile);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved.value()["LastState"].integerOr(-1), kLKStatusUpdated);
}

}  // namespace
