// The install helper against shell deployers planted in a package: what it records
// in the pid-and-result file and how it exits.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "UpdateFixture.h"

using update_test::RootDir;

extern char** environ;

namespace {

const std::string kTrellick = std::string(ZELMOR_BINARY_DIR) + "/src/tools/Trellick";

struct Record {
    bool present = false;
    size_t bytes = 0;
    uint32_t pid = 0;
    uint32_t result = 0;
};

class TrellickTest : public ::testing::Test {
  protected:
    std::string package() const { return root_ / "pkg"; }
    std::string pidFile() const { return root_ / "run/com.zelmor.wob.trellick.pid"; }

    // Plants `body` as the deployer at `relative` inside the package.
    void deployer(const std::string& body,
                  const std::string& relative = "Contents/MacOS/Rollsetter") {
        std::string path = package() + "/" + relative;
        RootDir::write(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
    }
    std::string fifo(const std::string& name) {
        std::string path = root_ / name;
        mkfifo(path.c_str(), 0600);
        return path;
    }

    pid_t start(std::vector<std::string> args) {
        std::vector<char*> argv{const_cast<char*>(kTrellick.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, kTrellick.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("spawn failed");
        return pid;
    }
    static int finish(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int runHelper(std::vector<std::string> args) { return finish(start(std::move(args))); }

    Record record() const {
        Record r;
        std::ifstream in(pidFile(), std::ios::binary);
        if (!in) return r;
        r.present = true;
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        r.bytes = bytes.size();
        if (bytes.size() >= 8) {
            memcpy(&r.pid, bytes.data(), 4);
            memcpy(&r.result, bytes.data() + 4, 4);
        }
        return r;
    }

    // Waits until the helper has recorded success in a whole record.
    bool resultRecorded() const {
        return zelmor_test::waitUntil(
            [&] {
                Record r = record();
                return r.bytes == 8 && r.result == 0;
            },
            std::chrono::seconds(10), "the result recorded");
    }

    RootDir root_;
};

TEST_F(TrellickTest, LastPhaseIsRecordedAndTheHelperWaitsForTheDeployer) {
    std::string go = fifo("go"), done = fifo("done");
    deployer("echo Installing\necho OOptimizing\nread x < " + go + "\necho after\necho alive > " +
             done + "\n");
    pid_t helper = start({package()});
    // Installed as soon as "Optimizing" is seen, while the deployer still runs.
    ASSERT_TRUE(resultRecorded());
    Record r = record();
    EXPECT_EQ(r.bytes, 8u);
    EXPECT_EQ(r.pid, static_cast<uint32_t>(helper));
    int status = 0;
    EXPECT_EQ(waitpid(helper, &status, WNOHANG), 0);
    // The deployer writes into the closed pipe and still reaches its end; only then
    // does the helper exit.
    std::ofstream(go) << "\n";
    std::string line;
    std::getline(std::ifstream(done), line);
    EXPECT_EQ(line, "alive");
    EXPECT_EQ(finish(helper), 0);
    EXPECT_EQ(record().result, 0u);
}

// A helper that is killed takes its deployer along, with whatever the deployer
// started: nothing goes on installing after the failure was reported, and the
// record's lock is free for the next helper only once the deployer is gone.
TEST_F(TrellickTest, KilledHelperEndsItsDeployer) {
    std::string ready = fifo("ready"), go = fifo("go");
    std::string installed = root_ / "installed";
    deployer("sleep 1000 &\necho $$ $! > " + ready + "\nread x < " + go + "\necho ran > " +
             installed + "\n");
    pid_t helper = start({package()});
    pid_t shell = 0, child = 0;
    std::ifstream(ready) >> shell >> child;
    ASSERT_GT(shell, 0);
    ASSERT_GT(child, 0);

    ASSERT_EQ(kill(helper, SIGKILL), 0);
    EXPECT_EQ(finish(helper), -1);
    EXPECT_TRUE(update_test::waitProcessesEnded({shell, child}));
    // Nothing reads the go line: the deployer is gone.
    int w = open(go.c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_LT(w, 0);
    if (w >= 0) close(w);
    EXPECT_FALSE(std::filesystem::exists(installed));
    Record r = record();
    EXPECT_EQ(r.result, 0x7fffffffu);  // it died without a result

    // The next helper takes the lock and runs its own deployer.
    std::filesystem::remove(package() + "/Contents/MacOS/Rollsetter");
    deployer("exit 0\n");
    EXPECT_EQ(runHelper({package()}), 0);
    EXPECT_EQ(record().result, 0u);
}

TEST_F(TrellickTest, DeployerOutcomes) {
    struct Case {
        const char* what;
        const char* body;  // empty: no deployer at all
        const char* relative;
        bool trailingSlash;
        uint32_t result;
        int exit;
    } cases[] = {
        {"exit 0 without the last phase", "echo Installing\nexit 0\n", "Contents/MacOS/Rollsetter",
         true, 0, 0},
        {"exit 3", "exit 3\n", "Contents/Resources/Installer.app/Contents/MacOS/Rollsetter", false,
         3, 1},
        {"killed", "kill -9 $$\n", "Contents/MacOS/tools/Rollsetter", false, 128 + 9, 1},
        {"no deployer", "", "", false, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(package());
        std::filesystem::create_directories(package());
        if (*c.body) deployer(c.body, c.relative);
        EXPECT_EQ(runHelper({package() + (c.trailingSlash ? "/" : "")}), c.exit);
        Record r = record();
        EXPECT_EQ(r.bytes, 8u);
        EXPECT_EQ(r.result, c.result);
    }
    bool downgrade = false;
    for (const auto& l : root_.captured())
        downgrade |=
            l.find("ZelmorAutoUpdate: Downgrade to version 8 not permitted.") != std::string::npos;
    EXPECT_TRUE(downgrade);
}

TEST_F(TrellickTest, SecondHelperLeavesTheRunningRecord) {
    std::string ready = fifo("ready"), go = fifo("go");
    deployer("echo up > " + ready + "\nread x < " + go + "\nexit 0\n");
    pid_t first = start({package()});
    std::string line;
    std::getline(std::ifstream(ready), line);  // the first helper holds its lock now

    EXPECT_EQ(runHelper({package()}), EAGAIN);
    Record r = record();
    EXPECT_EQ(r.bytes, 8u);
    EXPECT_EQ(r.pid, static_cast<uint32_t>(first));
    EXPECT_EQ(r.result, 0x7fffffffu);

    std::ofstream(go) << "\n";
    EXPECT_EQ(finish(first), 0);
    EXPECT_EQ(record().result, 0u);
}

TEST_F(TrellickTest, StandInDeployerRunsOnAndCopiesItsPayload) {
    const std::string rollsetter =
        std::string(ZELMOR_BINARY_DIR) + "/standins/rollsetter/Rollsetter";
    std::string go = fifo("go");
    fifo("go.done");
    RootDir::write(root_ / "payload/opt/zelmor/version", "9\n");
    std::filesystem::create_directories(root_ / "prefix");
    deployer("exec " + rollsetter + " --install --payload " + (root_ / "payload") + " --root " +
             (root_ / "prefix") + " --after " + go + " --exit-status 3\n");
    pid_t helper = start({package()});
    ASSERT_TRUE(resultRecorded());
    EXPECT_TRUE(std::filesystem::exists(root_ / "prefix/opt/zelmor/version"));
    // Past "Optimizing" the deployer writes into the closed pipe and still finishes.
    std::ofstream(go) << "\n";
    std::string line;
    std::getline(std::ifstream(go + ".done"), line);
    EXPECT_EQ(line, "done");
    // Its exit status (3) comes after the last phase: the installation stands.
    EXPECT_EQ(finish(helper), 0);
    EXPECT_EQ(record().result, 0u);
}

TEST_F(TrellickTest, WithoutPackageShowsUsage) {
    EXPECT_EQ(runHelper({}), 64);
    EXPECT_FALSE(record().present);
}

TEST_F(TrellickTest, PlantedLinkIsNotFollowed) {
    std::string victim = root_ / "victim";
    RootDir::write(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), pidFile().c_str()), 0);
    deployer("exit 0\n");
    EXPECT_NE(runHelper({package()}), 0);
    std::string text;
    std::getline(std::ifstream(victim), text);
    EXPECT_EQ(text, "keep");
}

}  // namespace
