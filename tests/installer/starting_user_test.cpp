#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "foundation/core/Paths.h"
#include "installer/InstallerConstants.h"
#include "installer/QOVInstallationStatusProtocol.h"
#include "services/ipc/BootTokens.h"
#include "services/ipc/ZelmorDistantObject.h"
#include "support/HostilePeer.h"
#include "support/StandinProcess.h"

using namespace foundation;

namespace {

constexpr const char* kService = "com.zelmor.installer.deployer.status";
constexpr uid_t kStartingUser = 65534;
constexpr uid_t kOtherUser = 1;  // "daemon": the bus admits only users it can name
// Tables that differ from the built-in ones, readable by root only.
constexpr const char* kOwnTables =
    "system-table = 00112233445566778899aabbccddeeff\n"
    "client-table = ffeeddccbbaa99887766554433221100\n";

enum ChildResult { kAnswered = 0, kRefused = 1, kOther = 2, kNoPrivilegeDrop = 3 };

// Asks the deployer's state as the front-end does, as `uid`, in a child process.
int askAs(uid_t uid) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            _exit(kNoPrivilegeDrop);
        qovInstallationStatusProtocol();
        ZelmorDistantObject client(kService, kQOVInstallationStatusProtocol, "");
        Value state = client.invoke(qov_status::kGetCurrentState);
        const auto& e = client.recentException();
        if (!e) _exit(state == Value(kInstallerStatePreparing) ? kAnswered : kOther);
        // The refusal itself is signed with tables this user cannot form, so it may
        // read as an unauthenticated answer: refused either way.
        if (e->name() == dobj::errors::kAuthenticationFailed) _exit(kRefused);
        fprintf(stderr, "uid %u: %s\n", uid, e->what());
        _exit(kOther);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// The deployer runs as root with token tables of its own; the front-end runs as the
// desktop user pkexec names, who can read neither the tables nor own a system name.
TEST(StartingUser, TheUserTheDeployerWasStartedForFollowsItAndNoOtherUserDoes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a root deployer and other users";
    char tmpl[] = "/tmp/zelmor-starting-user-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string root = tmpl;
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    setenv("ZELMOR_ROOT", root.c_str(), 1);
    std::string config = paths::get(paths::Location::Config);
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(paths::get(paths::Location::Run));
    std::string tables = config + "/" + kProfileTablesFile;
    std::ofstream(tables) << kOwnTables;
    ASSERT_EQ(chmod(tables.c_str(), 0640), 0);

    {
        // The bus as the system's: only root owns the system's names.
        zelmor_test::PrivateBus bus(zelmor_test::kProductPolicyBus);
        ASSERT_TRUE(zelmor_test::letAnybodyReach(bus));
        setenv("PKEXEC_UID", std::to_string(kStartingUser).c_str(), 1);
        zelmor_test::StandinProcess deployer(zelmor_test::standinPath("rollsetter/Rollsetter"),
                                             {"--install", "--ui", "--object", root});
        unsetenv("PKEXEC_UID");

        EXPECT_EQ(askAs(kStartingUser), kAnswered) << "the starting user, built-in tables";
        EXPECT_EQ(askAs(kOtherUser), kRefused) << "another user";
    }
    unsetenv("ZELMOR_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
