/*
 * Checks fixed paths, file status, file ages in local time and a small request sent over a local
 * socket. The paths begin with ZELMOR_ROOT, which lets the socket test place its listener in a
 * scratch directory. That variable and TZ belong to the whole process, so helpers reset them after
 * a test, and these tests must not run side by side in threads of one process.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "TempDir.h"
#include "platform/Locations.h"

namespace {

// Sets ZELMOR_ROOT for one test and puts the old value back.
class RootPrefix {
  public:
    explicit RootPrefix(const std::string& root) {
        const char* old = getenv("ZELMOR_ROOT");
        // Remembers whether the variable existed at all, since an empty value and an unset
        // variable are restored differently.
        had_ = old != nullptr;
        // Copied before setenv, because the pointer from getenv may no longer be valid after it.
        if (old) old_ = old;
        setenv("ZELMOR_ROOT", root.c_str(), 1);
    }
    ~RootPrefix() {
        if (had_)
            setenv("ZELMOR_ROOT", old_.c_str(), 1);
        else
            unsetenv("ZELMOR_ROOT");
    }

  private:
    bool had_ = false;
    std::string old_;
};

// The root is put in front of each path as it stands. The temporary directory ends with a slash
// and the others do not, so callers join names differently.
TEST(Locations, FixedDirectoriesUnderTheRoot) {
    RootPrefix root("/srv/test-root");
    EXPECT_STREQ(TESKplatGetIdeFileLocation(), "/srv/test-root/var/lib/zelmor/IDE");
    EXPECT_STREQ(TESKplatGetMainBodyFileLocation(), "/srv/test-root/var/lib/zelmor/VDL");
    EXPECT_STREQ(TESKplatGetVornIniFileLocation(), "/srv/test-root/var/lib/zelmor/VDL");
    EXPECT_STREQ(TESKplatGetTmpDirectoryLocation(), "/srv/test-root/tmp/");
    EXPECT_EQ(TESKplatGetTempMemory(), 1048576u);
    EXPECT_EQ(TESKplatNamespaceSupport(), 3);
}

TEST(Locations, FileStatus) {
    TempDir dir;
    std::ofstream(dir / "file") << "x";
    struct Case {
        const char* name;
        std::string path;
        // A separate flag, because a std::string cannot hold a null pointer.
        bool null;
        int status;
    } cases[] = {
        {"root", "/", false, TESKPLAT_FILE_DIRECTORY},
        {"regular file", dir / "file", false, TESKPLAT_FILE_REGULAR},
        {"device", "/dev/null", false, TESKPLAT_FILE_OTHER},
        {"missing", dir / "missing", false, TESKPLAT_FILE_NOT_FOUND},
        {"null", "", true, TESKPLAT_FILE_NULL_PATH},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TESKplatGetFileStatus(c.null ? nullptr : c.path.c_str()), c.status) << c.name;
}

// tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. The summer time
// flag has no field here and is lost; the code under test must work it out again from the date.
SYSTEMTIME localSystemTime(time_t when) {
    struct tm t;
    localtime_r(&when, &t);
    SYSTEMTIME s{};
    s.wYear = static_cast<U16>(t.tm_year + 1900);
    s.wMonth = static_cast<U16>(t.tm_mon + 1);
    s.wDay = static_cast<U16>(t.tm_mday);
    s.wHour = static_cast<U16>(t.tm_hour);
    s.wMinute = static_cast<U16>(t.tm_min);
    s.wSecond = static_cast<U16>(t.tm_sec);
    return s;
}

class ZoneFixture : public ::testing::Test {
  protected:
    // tzset makes the change take effect, as localtime_r need not read TZ again by itself.
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
};

// Ages lie an hour on either side of the limit: 25 hours is older than one day, 23 hours is not,
// and 49 hours is older than two.
TEST_F(ZoneFixture, OlderThanNDays) {
    time_t now = time(nullptr);
    struct Case {
        const char* zone;
        time_t age;
        int n;
        int older;
    } cases[] = {
        {"UTC0", 25 * 3600, 1, 1}, {"UTC0", 23 * 3600, 1, 0},  {"UTC0", 49 * 3600, 2, 1},
        {"UTC0", 3600, 0, 1},      {"UTC0", 3600, 0x10000, 1},  // n is taken as 16 bits: 0x10000 is
                                                                // 0 days
    };
    for (const auto& c : cases) {
        setenv("TZ", c.zone, 1);
        tzset();
        SYSTEMTIME s = localSystemTime(now - c.age);
        EXPECT_EQ(TESKplatIsFileOlderThanNDays(&s, c.n), c.older) << c.age << " " << c.n;
    }
    EXPECT_EQ(TESKplatIsFileOlderThanNDays(nullptr, 1), 0);
}

TEST_F(ZoneFixture, OlderThanNDaysInSummerTime) {
    // A zone whose summer time is in force now, northern or southern.
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    // May to September is summer time in the first zone; in most other months it is in force in
    // the second. Around the changeovers in April and October neither may fit, and the test is
    // skipped.
    bool northernSummer = utc.tm_mon >= 4 && utc.tm_mon <= 8;
    setenv("TZ", northernSummer ? "CET-1CEST,M3.5.0,M10.5.0/3" : "AEST-10AEDT,M10.1.0,M4.1.0/3", 1);
    tzset();
    // Half an hour over the limit is less than the one-hour shift: a mistaken hour would make the
    // age 23.5 hours and the answer 0.
    time_t then = now - (24 * 3600 + 30 * 60);  // a day and half an hour ago
    struct tm local;
    localtime_r(&then, &local);
    if (local.tm_isdst != 1) GTEST_SKIP() << "no summer time at the chosen moment";
    SYSTEMTIME s = localSystemTime(then);
    EXPECT_EQ(TESKplatIsFileOlderThanNDays(&s, 1), 1)
        << "summer time must not move the moment by an hour";
}

// The file was just written, so its time is compared with the present. File times are reported in
// whole seconds, with milliseconds 0.
TEST(Locations, SystemTimeOnFile) {
    TempDir dir;
    std::string path = dir / "f";
    std::ofstream(path) << "x";
    SYSTEMTIME s{};
    ASSERT_EQ(TESKplatGetSystemTimeOnFile(path.c_str(), &s), 1);
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    EXPECT_EQ(s.wYear, t.tm_year + 1900);
    EXPECT_EQ(s.wMilliseconds, 0);
    EXPECT_EQ(TESKplatGetSystemTimeOnFile((dir / "missing").c_str(), &s), 0);
    EXPECT_EQ(TESKplatGetSystemTimeOnFile(path.c_str(), nullptr), 0);
    struct tm out;
    EXPECT_EQ(TESKplatGetLocaltime(&now, &out), &out);
    EXPECT_EQ(TESKplatGetLocaltime(nullptr, &out), nullptr);
}

// Each call sends one 24-byte request and takes a 4-byte reply from the peer. The result is 0 with
// or without a listener, so it does not tell whether anyone was reached.
TEST(Locations, KavrinControlSendsOneRequest) {
    TempDir dir;
    RootPrefix root(dir.path());
    ASSERT_EQ(mkdir((dir / "run").c_str(), 0755), 0);
    EXPECT_EQ(TESKplatKavrinControl(1), 0) << "nobody listening: quietly nothing";

    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir / "run/com.zelmor.kor.kv.ipc";
    // sun_path is a fixed array; strictly less leaves room for the terminating zero that strcpy
    // adds.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts before the call under test, so a connection waits in the queue even if the
    // peer thread has not reached accept yet.
    ASSERT_EQ(listen(listener, 2), 0);
    for (int flag : {1, 0}) {
        unsigned char got[32] = {};
        ssize_t n = 0;
        std::thread peer([&] {
            int c = accept(listener, nullptr, nullptr);
            // Waits for all 24 bytes, even if they arrive in several pieces.
            n = recv(c, got, 24, MSG_WAITALL);
            (void)!send(c, "ok!!", 4, 0);
            close(c);
        });
        EXPECT_EQ(TESKplatKavrinControl(flag), 0);
        // n and got are written by the peer thread and may be read only after the join.
        peer.join();
        ASSERT_EQ(n, 24);
        U32 code, pid, rest = 0;
        // The code is at offset 0 and the process id at offset 8, both in the byte order of the
        // machine. Flag 1 sends code 9 and flag 0 sends code 8.
        memcpy(&code, got, 4);
        memcpy(&pid, got + 8, 4);
        // Samples bytes outside those two fields and combines them with OR, so one nonzero byte
        // makes the single check fail.
        for (int i : {4, 5, 6, 7, 12, 16, 20, 23}) rest |= got[i];
        EXPECT_EQ(code, flag ? 9u : 8u);
        EXPECT_EQ(pid, static_cast<U32>(getpid()));
        EXPECT_EQ(rest, 0u);
    }
    close(listener);
}

}  // namespace
