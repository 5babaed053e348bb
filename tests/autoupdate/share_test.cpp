// Mounting and unmounting shares through the helper stand-ins: every reply the
// helper may give, and every way it may fail, as one table.
#include "autoupdate/fetch/Share.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "UpdateFixture.h"
#include "support/StandinProcess.h"

namespace {

using namespace autoupdate;
using update_test::RootDir;
using update_test::waitForLines;

// The pids whose parent is this process.
std::vector<pid_t> ourChildren() {
    std::vector<pid_t> pids;
    DIR* d = opendir("/proc");
    // If /proc cannot be opened the loop never runs and the list stays empty, so a check against
    // the listener's pid fails instead of passing by accident.
    while (struct dirent* e = d ? readdir(d) : nullptr) {
        // atoi gives 0 for entries such as "self" or "meminfo", which leaves just the numbered
        // process folders.
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        // A process may end while it is read: then it is no child any more.
        FILE* f = fopen(("/proc/" + std::string(e->d_name) + "/stat").c_str(), "r");
        if (!f) continue;
        char buffer[512] = {};
        bool read = fgets(buffer, sizeof buffer, f) != nullptr;
        fclose(f);
        std::string text = read ? buffer : "";
        // The command name stands in parentheses and may itself hold spaces or ')', so the fields
        // are counted from the last ')'. In "12 (a) b) S 7" the text after it is " S 7": state S,
        // parent 7.
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        // A child that has ended but was not waited for still has its stat entry with this parent,
        // so an unreaped helper shows up here as well as a running one.
        if (sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
            pids.push_back(pid);
    }
    if (d) closedir(d);
    return pids;
}

// Gives each test its own root folder, a running log listener and scripts that stand in for the
// two helpers. The listener is declared after root and is therefore destroyed before it.
class ShareTest : public ::testing::Test {
  protected:
    RootDir root;
    std::string listenerOut = root / "listener.log";
    // This is the one child a test expects to find once the code under test has cleaned up its
    // helpers.
    std::unique_ptr<zelmor_test::StandinProcess> listener;
    std::string config = root / "shares.conf";
    std::string record = root / "record.txt";

    void SetUp() override {
        listener = std::make_unique<zelmor_test::StandinProcess>(
            zelmor_test::standinPath("av-log-listener/av-log-listener"),
            std::vector<std::string>{"--out", listenerOut});
        std::filesystem::create_directories(root / "exports/share/sub");
        // Two shares lead to the same folder: the first names a user and password, the second has
        // neither.
        RootDir::write(config, "smb://WORK;files.example/share " + root / "exports/share" +
                                   " alice s3cret\n" + "smb://files.example/open " +
                                   root / "exports/share" + "\n");
    }

    // The helpers are started with no argument and an empty environment: a script
    // in their place passes the switches on.
    ShareHelpers helpers(const std::string& mountSwitches, const std::string& unmountSwitches = "",
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        // Each call of helpers() writes the same two files again, so a ShareHelpers value from an
        // earlier call also runs with the newest switches.
        auto script = [&](const std::string& name, const std::string& program,
                          const std::string& switches) {
            std::string path = root / name;
            RootDir::write(path, "#!/bin/sh\nexec " + program + " " + switches + "\n");
            chmod(path.c_str(), 0755);
            return path;
        };
        // The test's switches follow the fixed ones, so a second --config, as in the unknown share
        // case, comes later on the command line than the normal one.
        return {script("Mountprop", zelmor_test::standinPath("mountprop/Mountprop"),
                       "--config " + config + " --record " + record + " " + mountSwitches),
                script("Unmountprop", zelmor_test::standinPath("unmountprop/Unmountprop"),
                       "--record " + record + " " + unmountSwitches),
                limit};
    }

    // Gives the lines of the latest helper run: after a mount and an unmount the first test finds
    // just the two unmount lines.
    std::vector<std::string> recorded() { return RootDir::readLines(record); }
};

TEST_F(ShareTest, MountedShareGivesItsFolderAndUnmounts) {
    std::string folder, mountPoint;
    uint16_t id = 0;
    uint32_t word = 99;
    ShareHelpers h = helpers("");
    ASSERT_EQ(lk_url_mount("smb://WORK;files.example/share/sub", "alice", "s3cret", folder,
                           mountPoint, id, word, h),
              0);
    // The share itself is the mount point, and the rest of the URL, "/sub", is added to it to give
    // the folder.
    EXPECT_EQ(folder, root / "exports/share/sub");
    EXPECT_EQ(mountPoint, root / "exports/share");
    EXPECT_EQ(id, 1);
    // The stand-in got the three strings exactly (it refuses anything else).
    EXPECT_EQ(recorded(), (std::vector<std::string>{"url=smb://WORK;files.example/share/sub",
                                                    "user=alice", "password=s3cret"}));

    EXPECT_TRUE(lk_url_unmount(id, mountPoint, h));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"mount-point=" + mountPoint, "id=1"}));
    // An answer other than success, a crash and a hang past the limit must each come back as plain
    // false.
    EXPECT_FALSE(lk_url_unmount(id, mountPoint, helpers("", "--answer 1")));
    EXPECT_FALSE(lk_url_unmount(id, mountPoint, helpers("", "--crash")));
    // The one second limit replaces the default of 30, which the hanging helper would otherwise
    // use up.
    EXPECT_FALSE(lk_url_unmount(id, mountPoint, helpers("", "--hang", std::chrono::seconds(1))));
    EXPECT_EQ(ourChildren(), std::vector<pid_t>{listener->pid()});
}

TEST_F(ShareTest, EveryFailureIsAMountWordAndTheDaemonGoesOn) {
    // One row: how the helper is made to fail, the user to mount as, and the word the caller must
    // get.
    struct Case {
        const char* name;
        std::string switches;
        std::string user;
        uint32_t word;
    };
    // Result 2 gives word 2, results 3 and 6 give 1, and result 5 gives 0. Everything else gives
    // 3, including 4294967295, the largest 32-bit value, and a helper that delivers no usable
    // reply.
    const std::vector<Case> cases = {
        {"result 1", "--answer 1", "alice", 3},
        {"result 2", "--answer 2", "alice", 2},
        {"result 3", "--answer 3", "alice", 1},
        {"result 4: server not found", "--answer 4", "alice", 3},
        {"wrong password: result 5", "", "mallory", 0},
        {"unknown share: result 6", "--config /dev/null", "alice", 1},
        {"result 7", "--answer 7", "alice", 3},
        {"result far out", "--answer 4294967295", "alice", 3},
        {"crash", "--crash", "alice", 3},
        {"hang", "--hang", "alice", 3},
        {"1,024-byte path", "--long-path", "alice", 3},
        {"helper refuses the request", "--no-such-switch", "alice", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = "unset", mountPoint = "unset";
        uint16_t id = 0;
        // 99 is no expected word, so a failure path that forgets to set it is noticed.
        uint32_t word = 99;
        // A hung helper is given a short limit; the others all the time a loaded
        // machine may need to start one.
        bool hang = c.switches == "--hang";
        auto limit = hang ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(30000);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(lk_url_mount("smb://WORK;files.example/share", c.user, "s3cret", folder,
                               mountPoint, id, word, helpers(c.switches, "", limit)),
                  1);
        EXPECT_EQ(word, c.word);
        EXPECT_EQ(folder, "unset");
        // The bound lies well above the 1.5 second limit, to allow for a loaded machine, yet still
        // shows that the wait ended.
        if (hang) {
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        }
        // Killed when needed, and reaped: only the log listener is left.
        EXPECT_EQ(ourChildren(), std::vector<pid_t>{listener->pid()});
    }
    // Results 4, 5 and 6 each write their line into the product's log, in order.
    auto lines = waitForLines(listenerOut, 3);
    // Stops the test here on a wrong count, as the checks below index the vector.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("\tError: Server not found"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\tError: Invalid credentials"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("\tError: Invalid share"), std::string::npos) << lines[2];
}

TEST_F(ShareTest, MissingHelperOrOversizedTextFailsWithoutAHelper) {
    std::string folder, mountPoint;
    uint16_t id = 0;
    uint32_t word = 99;
    // The "nowhere" folder is not created, so neither program can be started.
    ShareHelpers missing{root / "nowhere/Mountprop", root / "nowhere/Unmountprop",
                         std::chrono::seconds(10)};
    EXPECT_EQ(
        lk_url_mount("smb://files.example/open", "", "", folder, mountPoint, id, word, missing), 1);
    EXPECT_EQ(word, 3u);
    EXPECT_FALSE(lk_url_unmount(1, "/mnt", missing));

    // Each round makes one of the three texts a single byte too long and leaves the other two
    // acceptable, so every limit is tested by itself.
    for (size_t which = 0; which < 3; ++which) {
        std::string texts[3] = {"smb://files.example/open", "alice", "s3cret"};
        texts[which] = std::string(kMaxShareText + 1, 'x');
        // Without this reset the 3 left by the previous call would satisfy the check below.
        word = 99;
        EXPECT_EQ(
            lk_url_mount(texts[0], texts[1], texts[2], folder, mountPoint, id, word, helpers("")),
            1);
        EXPECT_EQ(word, 3u);
        EXPECT_FALSE(std::filesystem::exists(record)) << "the helper was started";
    }
    EXPECT_EQ(ourChildren(), std::vector<pid_t>{listener->pid()});
}

TEST(ShareReply, ParsesOnlyWholeBoundedReplies) {
    // These helpers copy a number's bytes as they lie in memory, which is the form the reply uses.
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); };
    auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<char*>(&v), 2); };
    // The layout is result, mount id, then two texts each led by its length, with no padding: 4 +
    // 2 + 4 + 4 + 4 + 8 = 26 bytes.
    std::string mounted = u32(0) + u16(7) + u32(4) + "/mnt" + u32(8) + "/mnt/sub";
    MountReply r;
    ASSERT_EQ(r.parse(mounted), MountReply::Parse::Complete);
    EXPECT_EQ(r.mountId, 7);
    EXPECT_EQ(r.mountPoint, "/mnt");
    EXPECT_EQ(r.shareFolder, "/mnt/sub");
    // Every shorter prefix, from 0 to 25 bytes, must ask for more data rather than fail or pass. A
    // fresh MountReply each time keeps earlier state out.
    for (size_t cut = 0; cut < mounted.size(); ++cut)
        EXPECT_EQ(MountReply{}.parse(mounted.substr(0, cut)), MountReply::Parse::Incomplete) << cut;
    // A failure result ends the reply after four bytes; no id or texts follow it. The next line
    // shows that 7 is refused as a result.
    EXPECT_EQ(MountReply{}.parse(u32(5)), MountReply::Parse::Complete);
    EXPECT_EQ(MountReply{}.parse(u32(7)), MountReply::Parse::Invalid);
    // The length alone decides: 1024 is refused before any text byte has arrived, so a reader need
    // not wait for the rest.
    EXPECT_EQ(MountReply{}.parse(u32(0) + u16(1) + u32(1024)), MountReply::Parse::Invalid);
    // 1023 is the longest text allowed. The first text passes, so it is the second length that is
    // refused.
    EXPECT_EQ(MountReply{}.parse(u32(0) + u16(1) + u32(1023) + std::string(1023, 'a') + u32(1024)),
              MountReply::Parse::Invalid);
    // The explicit size 3 keeps the zero byte, which a plain literal would end at. The closing
    // length 0 completes the layout, so the outcome cannot be put down to missing bytes.
    EXPECT_EQ(MountReply{}.parse(u32(0) + u16(1) + u32(3) + std::string("a\0b", 3) + u32(0)),
              MountReply::Parse::Invalid);
}

}  // namespace
