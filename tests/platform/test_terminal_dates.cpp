/*
 * Checks terminal echo and flushing, date formatting in English, and the sorting of file systems
 * into remote, special and ordinary. The terminal test opens a pseudo terminal and so needs no
 * console, and the date tests fill their time structure by hand instead of reading the clock. The
 * file system tests combine a table of type values with paths of the running machine, so they
 * expect a Linux system with /proc, /sys and /dev/pts mounted. The time zone test changes the
 * environment of the whole process and removes its setting at the end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/Find.h"
#include "platform/PlatInternal.h"

namespace {

TEST(Terminal, EchoOnAPseudoTerminal) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The other end can be opened only after access has been granted and the pair unlocked, in
    // this order.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    FILE* slave = fopen(ptsname(master), "r+");
    ASSERT_NE(slave, nullptr);
    EXPECT_TRUE(zelmorIsATerminal(slave));
    // The return value is the echo state before the call, so the four calls with 0, 0, 1, 1 give
    // 1, 0, 0, 1.
    EXPECT_EQ(zelmorSetEchoStatus(slave, 0), 1) << "a new terminal echoes";
    EXPECT_EQ(zelmorSetEchoStatus(slave, 0), 0);
    EXPECT_EQ(zelmorSetEchoStatus(slave, 1), 0);
    EXPECT_EQ(zelmorSetEchoStatus(slave, 1), 1);
    EXPECT_EQ(zelmorFlushInputHnd(slave), 0);
    EXPECT_EQ(zelmorFlushOutputHnd(slave), 0);
    fclose(slave);
    close(master);

    FILE* file = tmpfile();
    EXPECT_FALSE(zelmorIsATerminal(file));
    // For a plain file or a null stream the answer is 1 as well, so a 1 alone does not prove that
    // the stream is a terminal. The flush calls return 0 on success and 1 here.
    EXPECT_EQ(zelmorSetEchoStatus(file, 0), 1);
    EXPECT_EQ(zelmorFlushInputHnd(file), 1);
    fclose(file);
    EXPECT_FALSE(zelmorIsATerminal(nullptr));
    EXPECT_EQ(zelmorSetEchoStatus(nullptr, 1), 1);
    EXPECT_EQ(zelmorFlushOutputHnd(nullptr), 1);
}

// Years count from 1900 and months from 0, so 113 and 2 mean March 2013. The weekday is set by
// hand because nothing here derives it from the date.
struct tm tuesdayFifthOfMarch2013() {
    struct tm t {};
    t.tm_year = 113;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_wday = 2;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    return t;
}

TEST(Dates, EnglishWhateverTheLocale) {
    struct tm t = tuesdayFifthOfMarch2013();
    // %e pads with a blank, which gives two blanks in "Tue  5". An unknown letter loses its
    // percent sign, while a percent sign at the very end is kept.
    struct Case {
        const char* format;
        const char* text;
    } cases[] = {
        {"%x", "05 March 2013"},
        {"%a %e", "Tue  5"},
        {"%A %B %b %d", "Tuesday March Mar 05"},
        {"%T", "07:08:09"},
        {"%X|%H%M%S", "07:08:09|070809"},
        {"%Y", "2013"},
        {"%q", "q"},
        {"100%%", "100%"},
        {"ends%", "ends%"},
    };
    for (const auto& c : cases) {
        char buf[64];
        EXPECT_EQ(zelmorStrftime(buf, sizeof buf, c.format, &t), strlen(c.text)) << c.format;
        EXPECT_STREQ(buf, c.text) << c.format;
    }
    EXPECT_STREQ(zelmorGetLocale(), "en_GB");
    // The call answers with the locale in force, and a request for another one does not change
    // that answer.
    EXPECT_STREQ(zelmorSetLocale(0, "de_DE"), "en_GB");
}

TEST(Dates, OutOfTableFieldsAndCapacity) {
    struct tm t = tuesdayFifthOfMarch2013();
    char buf[16];
    // Weekday 7 is accepted as another Sunday. Month 12 and a daylight flag of 5 have no name and
    // add nothing, so just the two brackets remain.
    t.tm_wday = 7;
    EXPECT_EQ(nonL10Nstrftime(buf, sizeof buf, "%a", &t), 3u);
    EXPECT_STREQ(buf, "Sun");
    t.tm_mon = 12;
    t.tm_isdst = 5;
    EXPECT_EQ(nonL10Nstrftime(buf, sizeof buf, "<%b%Z>", &t), 2u);
    EXPECT_STREQ(buf, "<>");

    t = tuesdayFifthOfMarch2013();
    memset(buf, 'Z', sizeof buf);
    // "07:08:09" has 8 characters. A capacity of 8 is enough and returns 8, but the text is then
    // unterminated; a capacity of 7 returns 0. A caller that needs a C string must leave room for
    // one more.
    EXPECT_EQ(nonL10Nstrftime(buf, 8, "%T", &t), 8u) << "exactly the capacity";
    EXPECT_EQ(buf[8], 'Z') << "and no terminating NUL";
    EXPECT_EQ(nonL10Nstrftime(buf, 7, "%T", &t), 0u);
    EXPECT_EQ(nonL10Nstrftime(nullptr, 7, "%T", &t), 0u);
    EXPECT_EQ(nonL10Nstrftime(buf, 7, nullptr, &t), 0u);

    setenv("TZ", "CET-1CEST", 1);
    // The zone names are read from TZ by tzset, so it has to follow each change of the variable.
    tzset();
    // The flag alone picks the name here: 1 gives the summer name, although the date is in early
    // March.
    t.tm_isdst = 1;
    EXPECT_EQ(nonL10Nstrftime(buf, sizeof buf, "%Z", &t), 4u);
    EXPECT_STREQ(buf, "CEST");
    t.tm_isdst = 0;
    nonL10Nstrftime(buf, sizeof buf, "%Z", &t);
    EXPECT_STREQ(buf, "CET");
    unsetenv("TZ");
    tzset();
}

TEST(RemoteFileSystems, DecidedFromTheType) {
    // The same magic value appears with "fuse.sshfs" and with "fuseblk", so the number cannot
    // decide those rows and the mount type has to.
    struct Case {
        long magic;
        const char* mountType;
        bool remote;
    } cases[] = {
        {0x6969, "nfs4", true},
        {static_cast<long>(0xFF534D42), "cifs", true},
        {static_cast<long>(0xFE534D42), "smb3", true},
        {0x01021997, "9p", true},
        {0x00C36400, "ceph", true},
        {0x6B414653, "afs", true},
        {0x65735546, "fuse.sshfs", true},
        {0x65735546, "fuse.rclone", true},
        {0x65735546, "fuseblk", false},
        {0x65735546, "fuse.ntfs-3g", false},
        {0xEF53, "ext4", false},
        {0x01021994, "tmpfs", false},
        {0x9123683E, "btrfs", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform_internal::isRemoteFileSystem(c.magic, c.mountType), c.remote)
            << c.mountType;
    // A path that is missing or null counts as not remote; the caller gets no separate error.
    EXPECT_FALSE(zelmorIsRemote("/proc"));
    EXPECT_FALSE(zelmorIsRemote("/nonexistent-zelmor"));
    EXPECT_FALSE(zelmorIsRemote(nullptr));
    struct statfs fs;
    EXPECT_EQ(zelmorGetFSInfo("/", &fs), 0);
    EXPECT_EQ(zelmorGetFSInfo(nullptr, &fs), -1);
}

// The kernel's own file systems, as this machine mounts them, against ordinary ones.
TEST(SpecialFileSystems, ToldByTheirType) {
    struct Case {
        const char* path;
        int special;
    } cases[] = {
        {"/proc", 1}, {"/proc/self/pagemap", 1},  {"/sys", 1}, {"/dev/pts", 1}, {"/", 0},
        {"/tmp", 0},  {"/nonexistent-zelmor", 0},
    };
    // A file inside such a file system counts like its mount point, as /proc/self/pagemap shows. A
    // missing path gives 0.
    for (const auto& c : cases) EXPECT_EQ(zelmorIsSpecial(c.path), c.special) << c.path;
    EXPECT_EQ(zelmorIsSpecial(nullptr), 0);
}

}  // namespace
