/*
 * Checks the chain that lets client and service recognise each other: a boot time kept in a record
 * file and two 16-byte tables from a setting file are formed into tokens, and the peer's
 * credentials are judged by the setting file's group. The early tests call the forming, reading
 * and parsing functions directly; the later ones go through the authenticator and a running
 * server. The fixture gives each of its tests a fresh root folder, so records and setting files do
 * not carry over. Cases that change owners or drop privileges need root and are skipped without
 * it.
 */
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "ipc_fixture.h"
#include "services/ipc/BootTokens.h"
#include "services/ipc/KORGlobalSettingsClient.h"
#include "support/HostilePeer.h"
#include "support/SettingsServerProcess.h"

using namespace foundation;

namespace {

// Gives two lowercase digits per byte, so 0x0a becomes "0a"; the buffer holds those two and the
// terminating NUL. Expected strings must be lowercase to match.
std::string hex(const dobj::Token& t) {
    std::string out;
    char b[3];
    for (uint8_t c : t) {
        snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// Fills the tables with 00 to 0f and 10 to 1f: no byte occurs twice, so a token built from the
// wrong entry or the wrong table shows up in the comparison.
ProfileTables countingTables() {
    ProfileTables t{};
    for (uint8_t i = 0; i < 16; ++i) {
        t.system[i] = i;
        t.client[i] = static_cast<uint8_t>(0x10 + i);
    }
    return t;
}

}  // namespace

TEST(BootTokens, FormedFromTheLowByteOfTheBootSeconds) {
    const ProfileTables t = countingTables();
    struct Case {
        double bootTime;
        const char* system;
        const char* client;
    } cases[] = {
        {0x1234, "3b3b3b3b3b3b3b3b3c3d3e3f38393a3b", "333d3f3d3b3d3f3d2c2d2e2f28292a2b"},
        // Another boot whose seconds share the low byte gives the same tokens.
        {0x5634, "3b3b3b3b3b3b3b3b3c3d3e3f38393a3b", "333d3f3d3b3d3f3d2c2d2e2f28292a2b"},
        // A failed read (-1.0) counts as 0xFF in every process alike.
        {-1.0, "f0f0f0f0f0f0f0f0f7f6f5f4f3f2f1f0", "f8f6f4f6f0f6f4f6e7e6e5e4e3e2e1e0"},
        {0xff, "f0f0f0f0f0f0f0f0f7f6f5f4f3f2f1f0", "f8f6f4f6f0f6f4f6e7e6e5e4e3e2e1e0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(formSystemToken(t, c.bootTime)), c.system) << c.bootTime;
        EXPECT_EQ(hex(formClientToken(t, c.bootTime)), c.client) << c.bootTime;
    }
    // 0x1235 differs from the first case only in its low byte, 0x35 against 0x34, and that must be
    // enough to change the token.
    EXPECT_NE(hex(formSystemToken(t, 0x1235)), cases[0].system);
}

// The kernel's btime moves with the clock; every process of a boot must use one value.
TEST_F(IpcTest, TheBootTimeIsTheOneRecordedForThisBoot) {
    std::string record = dir_ + "/run/com.zelmor.boottime";
    const std::string& boot = thisBootId();
    // With an empty id the prefix comparison near the end of this test would compare two empty
    // strings and pass whatever the record held.
    ASSERT_FALSE(boot.empty());
    // Opens the file anew on each call, so it sees a record that was replaced in between; a
    // missing file gives an empty string.
    auto recorded = [&] {
        std::string line;
        std::getline(std::ifstream(record), line);
        return line;
    };

    // The first reader records what it read.
    double first = bootTimeFromRecord(record, boot);
    EXPECT_GT(first, 1e9);  // this machine booted after 2001
    // The record is one line: the boot id, a space and the whole seconds in decimal.
    EXPECT_EQ(recorded(), boot + " " + std::to_string(static_cast<long long>(first)));
    // A record of this boot is used as it stands, whatever btime says now.
    std::ofstream(record) << boot << " 4660\n";
    // 4660 seconds is still in January 1970, so this value can only have come from the record and
    // not from the kernel.
    EXPECT_EQ(bootTimeFromRecord(record, boot), 4660.0);
    // A record of another boot is replaced.
    std::ofstream(record) << "00000000-0000-0000-0000-000000000000 4660\n";
    EXPECT_GT(bootTimeFromRecord(record, boot), 1e9);
    EXPECT_EQ(recorded().substr(0, boot.size()), boot);
    EXPECT_EQ(systemProfileData().size(), 16u);
    EXPECT_NE(systemProfileData(), clientProfileData());
}

// Tokens are formed for every message; the record and the boot id are read once.
TEST_F(IpcTest, TheBootTimeIsReadOncePerProcess) {
    std::string record = dir_ + "/run/com.zelmor.boottime";
    double first = systemBootTime();
    ASSERT_GT(first, 1e9);
    std::ofstream(record) << thisBootId() << " 4660\n";
    // The file now says 4660, so an unchanged answer shows that the value is held in memory after
    // the first read.
    EXPECT_EQ(systemBootTime(), first);
}

// A record somebody else could have planted, or one that blocks the reader, is not
// taken: btime is read instead and, where the process may, the record replaced.
TEST_F(IpcTest, OnlyARegularRecordOwnedByRootOrTheProcessCounts) {
    const std::string& boot = thisBootId();
    std::string record = dir_ + "/run/com.zelmor.boottime";
    std::string planted = dir_ + "/planted";
    // Carries the right boot id, so a reader that followed the link would return 4660 and fail the
    // check for more than 1e9.
    std::ofstream(planted) << boot << " 4660\n";
    struct Case {
        const char* what;
        std::function<void()> make;
        bool needsRoot;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(record.c_str(), 0644), 0); }, false},
        {"a link to a good record", [&] { ASSERT_EQ(symlink(planted.c_str(), record.c_str()), 0); },
         false},
        {"a record owned by nobody",
         [&] {
             // The content is valid; only the owner is wrong, so a refusal can have no other
             // cause.
             std::ofstream(record) << boot << " 4660\n";
             ASSERT_EQ(chown(record.c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Leaves out this one case rather than the whole test, since the FIFO and the link need no
        // privileges.
        if (c.needsRoot && geteuid() != 0) {
            std::cout << "skipped (" << c.what << "): needs root to give the record away\n";
            continue;
        }
        // Clears what the previous case left, as mkfifo and symlink fail on an existing name. A
        // link is removed itself, not its target.
        std::filesystem::remove(record);
        c.make();
        auto start = std::chrono::steady_clock::now();
        double got = bootTimeFromRecord(record, boot);
        // Opening a FIFO for reading normally waits for a writer, and none comes here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_GT(got, 1e9);
        struct stat st {};
        // Uses lstat, not stat: a link left in place would otherwise pass as the regular file it
        // points to.
        ASSERT_EQ(lstat(record.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
    }
    std::string line;
    std::getline(std::ifstream(planted), line);
    EXPECT_EQ(line, boot + " 4660");  // the link's target was never written
}

TEST(BootTokens, SettingFileParsing) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"# tables\nsystem-table = 000102030405060708090a0b0c0d0e0f\n"
         "  client-table=101112131415161718191A1B1C1D1E1F  \n",
         true},
        {"system-table = 000102030405060708090a0b0c0d0e0f\n", false},  // client missing
        {"system-table = 000102030405060708090a0b0c0d0e0\nclient-table = "
         "101112131415161718191a1b1c1d1e1f",
         false},
        {"system-table = 000102030405060708090a0b0c0d0eXX\nclient-table = "
         "101112131415161718191a1b1c1d1e1f",
         false},
        {"system-table = 000102030405060708090a0b0c0d0e0f\nclient-table = "
         "101112131415161718191a1b1c1d1e1f\n"
         "extra = 1\n",
         false},
        {"system-table\n", false},
        {"", false},
    };
    // The accepted text mixes a comment line, spaces around and no spaces beside the equals sign,
    // and uppercase digits. The refused ones include a missing table, 31 digits instead of 32, the
    // non-hex XX, an unknown key and a line without an equals sign.
    for (const auto& c : cases) {
        auto parsed = parseProfileTables(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
        if (parsed) {
            EXPECT_EQ(hex(parsed->system), "000102030405060708090a0b0c0d0e0f");
            EXPECT_EQ(hex(parsed->client), "101112131415161718191a1b1c1d1e1f");
        }
    }
}

// Outside root and the product group the setting file cannot be read at all; that is
// how a desktop user's program always starts, so it is no error. A file that is not
// root's still is.
TEST_F(IpcTest, ASettingFileThisProgramMayNotReadIsANoticeNotAnError) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the file and to read it as nobody";
    using zelmor_test::kNobody;
    // Where nobody may look and log: the fixture's folder is root's alone.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    std::filesystem::create_directories(dir_ + "/etc/zelmor");
    std::string file = dir_ + "/etc/zelmor/" + kProfileTablesFile;
    std::string capture = dir_ + "/nobody-log";
    const std::string custom =
        "system-table = 000102030405060708090a0b0c0d0e0f\n"
        "client-table = 101112131415161718191a1b1c1d1e1f\n";
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
        const char* level;  // of the one line logged; nullptr: none
        const char* text;
    } cases[] = {
        {"root's file, unreadable to nobody", 0640, 0, "Notice", "not readable by this program"},
        {"nobody's own file", 0644, kNobody, "Error", "not a regular file owned by root"},
        {"root's file, readable to all", 0644, 0, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Truncating keeps the owner and mode of the existing file, so both are set again for each
        // case.
        std::ofstream(file, std::ios::trunc) << custom;
        ASSERT_EQ(chown(file.c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        std::ofstream(capture, std::ios::trunc).close();
        // The reader runs as nobody and could not write to a capture file that belongs to root.
        ASSERT_EQ(chown(capture.c_str(), kNobody, kNobody), 0);
        zelmor_test::Peer reader(true, [&] {
            setenv("ZELMOR_LOG_CAPTURE", capture.c_str(), 1);
            ProfileTables t = loadProfileTables(file);
            bool defaults = t.system == defaultProfileTables().system;
            // A case that logs must fall back to the default tables, one that logs nothing must
            // load the custom ones. For root's 0640 file, defaults is true and a level is set, so
            // the result is 0; for the 0644 file both sides are false, again 0.
            return defaults == (c.level != nullptr) ? 0 : 1;
        });
        // Waiting first also ensures that the reader has finished logging before the capture is
        // read.
        EXPECT_EQ(reader.wait(), 0) << "100: no privilege drop; 1: the wrong tables";
        std::vector<std::string> lines;
        std::ifstream in(capture);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        if (!c.level) {
            // The streamed text is evaluated only when the expectation fails, so front() is not
            // called on an empty vector.
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(std::string("\t") + c.level + "\t" + file + ": " + c.text),
                  std::string::npos)
            << lines[0];
    }
}

TEST_F(IpcTest, CallersAreRootOrMembersOfTheGroupThatReadsTheTables) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the setting file a group";
    dobj::PeerCredentials root{0, {}}, member{1000, {100, 4242}}, stranger{1000, {100}};
    EXPECT_TRUE(KORConnectionAuthenticator::acceptsCredentials(root));
    EXPECT_FALSE(
        KORConnectionAuthenticator::acceptsCredentials(member));  // no setting file: root only
    std::filesystem::create_directories(dir_ + "/etc/zelmor");
    std::string file = dir_ + "/etc/zelmor/" + kProfileTablesFile;
    std::ofstream(file) << "";
    // Group 4242 is in member's list but not in stranger's; their uid is the same, so the group
    // alone decides.
    ASSERT_EQ(chown(file.c_str(), 0, 4242), 0);
    EXPECT_TRUE(KORConnectionAuthenticator::acceptsCredentials(member));
    EXPECT_FALSE(KORConnectionAuthenticator::acceptsCredentials(stranger));
}

TEST_F(IpcTest, ChildConnectionsTakeTheParentsDelegate) {
    KORConnectionAuthenticator auth;
    dobj::Service service(RunLoop::current(), "ZelmorTestParent", korGlobalSettingsProtocol(),
                          &auth, nullptr);
    dobj::ChildConnection child;
    EXPECT_TRUE(auth.shouldMakeNewConnection(service, child));
    EXPECT_EQ(child.delegate, &auth);
    // The client end takes no child connections.
    ZelmorDistantObject client("ZelmorTestParent", kKORGlobalSettingsProtocol, "");
    EXPECT_FALSE(client.shouldMakeNewConnection(service, child));
}

TEST_F(IpcTest, AServiceRefusesACallerOutsideRootAndTheGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start an unprivileged caller";
    zelmor_test::SettingsServerProcess server(store(), {kCommonSettingsDomain.serviceName});
    // Let an unprivileged process reach the private bus's socket.
    std::string socketDir =
        std::filesystem::path(bus_->address().substr(strlen("unix:path="))).parent_path();
    ASSERT_EQ(chmod(socketDir.c_str(), 0755), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The order matters: after setuid the process would no longer have the right to change its
        // groups.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        // Made after the fork and the drop, so the connection carries the unprivileged
        // credentials.
        KORGlobalSettingsClient client(kCommonSettingsDomain.serviceName, nullptr);
        client.integerForKey("k");
        bool refused =
            client.recentException() &&
            client.recentException()->name() == dobj::errors::kAuthenticationFailed &&
            client.recentException()->reason() == "the caller's credentials are not accepted";
        // Leaves without running destructors or TearDown, which in the child would act on the
        // server, bus and folder the parent still uses.
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal must stop
    // the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "3: could not drop privileges, 1: the call was not refused";
}
