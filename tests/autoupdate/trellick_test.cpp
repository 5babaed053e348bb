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

    RootDir root_;
};

TEST_F(TrellickTest, LastPhaseEndsTheHelperAndTheDeployerGoesOn) {
    std::string go = fifo("go"), done = fifo("done");
    deployer("echo Installing\necho OOptimizing\nread x < " + go + "\necho after\necho alive > " +
             done + "\n");
    pid_t helper = start({package()});
    EXPECT_EQ(finish(helper), 0);
    Record r = record();
    EXPECT_EQ(r.bytes, 8u);
    EXPECT_EQ(r.pid, static_cast<uint32_t>(helper));
    EXPECT_EQ(r.result, 0u);
    // The deployer writes into the closed pipe and still reaches its end.
    std::ofstream(go) << "\n";
    std::string line;
    std::getline(std::ifstream(done), line);
    EXPECT_EQ(line, "alive");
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
    EXPECT_EQ(runHelper({package()}), 0);
    EXPECT_EQ(record().result, 0u);
    EXPECT_TRUE(std::filesystem::exists(root_ / "prefix/opt/zelmor/version"));
    // Past "Optimizing" the deployer writes into the closed pipe and still finishes.
    std::ofstream(go) << "\n";
    std::string line;
    std::getline(std::ifstream(go + ".done"), line);
    EXPECT_EQ(line, "done");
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
