/*
 * Runs the file wrappers against real files, pipes and links in a scratch directory and compares
 * their answers with those of the plain system calls. A sparse file longer than 2^31 bytes
 * separates the wrappers with 32-bit results from the 64-bit ones, and a second thread blocked on
 * a pipe shows how reads behave under signals. Cases that depend on file permissions run inside
 * runUnprivileged, because root passes permission checks that an ordinary user fails. Umask,
 * working directory and signal handler belong to the whole process, so the tests that change them
 * put them back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "TempDir.h"
#include "platform/FileWrappers.h"
#include "support/WaitUntil.h"

using zelmor_test::kHangLimit;
using zelmor_test::waitUntil;

namespace {

// Owns one descriptor and closes it at the end of the scope, also when an ASSERT leaves the test
// early. A negative number is skipped, so the result of a failed open can be wrapped first and
// checked afterwards.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller goes on. Old content is replaced.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Uses lstat, so a link would report its own mode and not that of its target. The mask keeps the
// permission bits plus setuid, setgid and sticky, and drops the file type.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Gives each test a fresh file that is long but almost free of disk use: ftruncate extends it
// without writing, and the hole reads back as zeros.
class SparseFile : public ::testing::Test {
  protected:
    // 2147483658 bytes, which is 11 more than INT32_MAX (2147483647). The end therefore does not
    // fit a signed 32-bit result, while offset -11 from the end is the first that does.
    static constexpr off_t kLength = (off_t{1} << 31) + 10;
    void SetUp() override {
        fd_ = open((dir_ / "sparse").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(ftruncate(fd_, kLength), 0);
    }
    // Also runs when an ASSERT in SetUp failed; fd_ may then be -1, and close merely returns an
    // error. The member dir_ is destroyed later, after the file is closed.
    void TearDown() override { close(fd_); }
    TempDir dir_;
    int fd_ = -1;
};

// A 32-bit seek must refuse a target below zero or above INT32_MAX and must not move the file
// position in doing so. From the end, -10 leads to 2147483648 and is refused, while -11 leads to
// 2147483647 and is accepted.
TEST_F(SparseFile, SeeksRefusedPast32Bits) {
    struct Case {
        const char* name;
        off_t start;
        S32 offset;
        int whence;
        S32 result;  // -1: refused with EINVAL, position left at `start`
    } cases[] = {
        {"negative from the start", 5, -1, SEEK_SET, -1},
        {"end of a long file", 5, 0, SEEK_END, -1},
        {"back from the end still too far", 5, -10, SEEK_END, -1},
        {"back from the end into range", 5, -11, SEEK_END, INT32_MAX},
        {"current past the limit", INT32_MAX, 1, SEEK_CUR, -1},
        {"current below zero", 5, -6, SEEK_CUR, -1},
        {"largest position", 0, INT32_MAX, SEEK_SET, INT32_MAX},
        {"current within range", 5, 10, SEEK_CUR, 15},
        {"current back to zero", 5, -5, SEEK_CUR, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set with the plain call, so that a row depends neither on the wrapper under test nor on
        // where the previous row left the position.
        ASSERT_EQ(lseek(fd_, c.start, SEEK_SET), c.start);
        // Cleared first, so that an EINVAL found below must come from this call.
        errno = 0;
        EXPECT_EQ(VENG_lseek(fd_, c.offset, c.whence), c.result);
        if (c.result == -1) {
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(lseek(fd_, 0, SEEK_CUR), c.start);
        } else {
            EXPECT_EQ(lseek(fd_, 0, SEEK_CUR), c.result);
        }
    }
}

// The 32-bit tell and length fail with EINVAL once the value does not fit, while the VENGi_ forms
// return it in full. The limit concerns the reported number, not the data: reading beyond 2^31
// still works.
TEST_F(SparseFile, TellAndLength) {
    lseek(fd_, 7, SEEK_SET);
    EXPECT_EQ(VENG_tell(fd_), 7);
    errno = 0;
    EXPECT_EQ(VENG_filelength(fd_), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(VENGi_filelength(fd_), kLength);
    EXPECT_EQ(lseek(fd_, 0, SEEK_CUR), 7) << "the length is found without moving";
    // Leaves two bytes before the end, so the read of four below returns 2 and the one after it
    // returns 0 for end of file.
    EXPECT_EQ(VENGi_lseek(fd_, kLength - 2, SEEK_SET), kLength - 2);
    EXPECT_EQ(VENGi_tell(fd_), kLength - 2);
    errno = 0;
    EXPECT_EQ(VENG_tell(fd_), -1);
    EXPECT_EQ(errno, EINVAL);

    // Filled with ones, so that a zero in buf[0] proves the read stored a byte from the hole.
    char buf[4] = {1, 1, 1, 1};
    EXPECT_EQ(VENG_read(fd_, buf, 4), 2) << "reads past 2^31 still work";
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(VENG_read(fd_, buf, 4), 0);
}

// Follows one file position through ten bytes: -3 from the end is 7, reading up to 8 bytes then
// yields the 3 that remain, and writing 2 at position 10 makes the length 12.
TEST(FileWrappers, SmallFileAndSizes) {
    TempDir dir;
    std::string path = dir / "small";
    writeFile(path, "0123456789");
    Fd f(VENG_open(path.c_str(), O_RDWR));
    ASSERT_GE(f.fd, 0);
    EXPECT_EQ(VENG_filelength(f.fd), 10);
    EXPECT_EQ(VENG_lseek(f.fd, -3, SEEK_END), 7);
    // Zeroed and larger than the three bytes read, so the text is terminated for the string
    // comparison.
    char buf[8] = {};
    EXPECT_EQ(VENG_read(f.fd, buf, 8), 3);
    EXPECT_STREQ(buf, "789");
    errno = 0;
    // A negative count has to be refused before it reaches the system call, where it would be
    // converted to a huge unsigned size.
    EXPECT_EQ(VENG_read(f.fd, buf, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(VENG_write(f.fd, "x", -1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(VENG_write(f.fd, "ab", 2), 2);
    EXPECT_EQ(VENG_filelength(f.fd), 12);
    EXPECT_EQ(VENG_filelength(-1), -1);
}

TEST(FileWrappers, OpenPassesTheModeOnlyWithCreate) {
    TempDir dir;
    // With the umask at 0 the created file gets exactly the requested mode. It is restored before
    // the first ASSERT, which could otherwise leave the test with the umask changed.
    mode_t old = umask(0);
    std::string path = dir / "made";
    // The mode travels as 16 bits: the high bits are dropped.
    Fd f(VENG_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0x10000 | 0640));
    umask(old);
    ASSERT_GE(f.fd, 0);
    EXPECT_EQ(modeOf(path), 0640u);
    // No O_CREAT here, so no mode argument is passed and the call must work without one.
    Fd g(VENG_open(path.c_str(), O_RDONLY));
    EXPECT_GE(g.fd, 0);
    Fd missing(VENG_open((dir / "missing").c_str(), O_RDONLY));
    EXPECT_EQ(missing.fd, -1);
}

// The result is the difference of the first unequal characters after ASCII letters are raised to
// upper case, taken as signed char. "ab" against "abc" gives 0 - 67 = -67. Bytes above 127 are not
// folded: 0xA9 and 0x89 count as -87 and -119 and differ by 32. A null on either side gives 1, so
// that answer says nothing about order.
TEST(FileWrappers, Stricmp) {
    struct Case {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"abc", "ABC", 0},
        {"ab", "abc", -'C'},
        {"abc", "ab", 'C'},
        {"a", nullptr, 1},
        {nullptr, "a", 1},
        {"\xC3\xA9", "\xC3\x89",
         static_cast<signed char>('\xA9') - static_cast<signed char>('\x89')},
        {"\x80", "a", static_cast<signed char>('\x80') - 'A'},
    };
    for (const auto& c : cases) EXPECT_EQ(VENG_stricmp(c.a, c.b), c.result) << (c.a ? c.a : "null");
    // Lowering touches the ASCII letters and leaves the two high bytes as they are.
    char text[] = "MiXeD\xC3\x89";
    EXPECT_STREQ(VENG_strlwr(text), "mixed\xC3\x89");
    EXPECT_EQ(VENG_strlwr(nullptr), nullptr);
}

// Interrupting read: a thread blocked in read gets SIGUSR1 (installed without
// SA_RESTART), each time only once /proc shows it blocked in the read call.
std::atomic<int> g_signals{0};
// Counts the signals taken, so the test can wait for one to be handled before it sends the next.
void onSignal(int) {
    ++g_signals;
}

// The first word of this /proc file is the number of the system call the thread is blocked in, or
// "running" when it is not blocked. A thread that has gone, or a file that cannot be read, counts
// as not blocked.
bool blockedInRead(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string number;
    if (!(in >> number)) return false;
    return number == std::to_string(SYS_read);
}

// One run: how many signals to send, then the expected result. The error is compared only when the
// result is negative.
struct InterruptCase {
    int interrupts;
    S32 result;
    int error;
};

// Nine interruptions are retried and the data still arrives; the tenth makes the wrapper give up
// with -1 and EINTR. The two rows sit on either side of that limit.
TEST(FileWrappers, ReadRetriesWhenInterrupted) {
    struct sigaction sa {
    }, old{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    const InterruptCase cases[] = {{9, 3, 0}, {10, -1, EINTR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interrupts);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        std::atomic<pid_t> tid{0};
        S32 result = 0;
        int error = 0;
        char buf[8] = {};
        // Reset for each row, since the waits below compare the count with i + 1.
        g_signals = 0;
        std::thread reader([&] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            result = VENG_read(p[0], buf, sizeof buf);
            // errno is separate for each thread, so it has to be copied here, in the thread that
            // made the call.
            error = errno;
        });
        pthread_t handle = reader.native_handle();
        // The reader thread is joined below whatever happens: no early return here.
        EXPECT_TRUE(waitUntil([&] { return tid != 0; }, kHangLimit, "the reader thread"));
        auto inRead = [&] { return blockedInRead(tid); };
        for (int i = 0; i < c.interrupts; ++i) {
            EXPECT_TRUE(waitUntil(inRead, kHangLimit, "the reader to block in read"));
            // Aimed at the reader thread; a signal sent to the whole process could be taken by
            // another thread and leave the read undisturbed.
            pthread_kill(handle, SIGUSR1);
            // Pending signals of the same number merge into one, so the next may be sent only
            // after this one was handled. Otherwise fewer interruptions than counted would reach
            // the read.
            EXPECT_TRUE(waitUntil([&] { return g_signals >= i + 1; }, kHangLimit,
                                  "the reader to take the signal"));
        }
        // Data is written just in the row where the read survives. In the other row the last
        // signal has already ended the call.
        if (c.result >= 0) {
            EXPECT_TRUE(waitUntil(inRead, kHangLimit, "the reader to block in read again"));
            EXPECT_EQ(write(p[1], "abc", 3), 3);
        }
        // result, error and buf are plain variables written by the reader, so they may be looked
        // at only after the join.
        reader.join();
        EXPECT_EQ(result, c.result);
        if (c.result < 0) {
            EXPECT_EQ(error, c.error);
        } else {
            EXPECT_STREQ(buf, "abc");
        }
        close(p[0]);
        close(p[1]);
    }
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(Disinfect, ArgumentsAndWritableFile) {
    TempDir dir;
    std::string path = dir / "writable";
    writeFile(path, "x");
    // A non-null marker, so that the null expected below proves the call stored it.
    DisinfectState* state = reinterpret_cast<DisinfectState*>(0x1);
    EXPECT_EQ(VENG_PreDisinfect(path.c_str(), nullptr), VENG_DISINFECT_NO_STATE);
    EXPECT_EQ(VENG_PreDisinfect(nullptr, &state), VENG_DISINFECT_NO_PATH);
    EXPECT_EQ(state, nullptr);
    // A file that is already writable needs no change: the call succeeds with a null state, and
    // VENG_PostDisinfect accepts that null.
    EXPECT_EQ(VENG_PreDisinfect(path.c_str(), &state), VENG_DISINFECT_OK);
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(VENG_PostDisinfect(path.c_str(), nullptr), VENG_DISINFECT_OK);
    EXPECT_EQ(VENG_PostDisinfect(nullptr, nullptr), VENG_DISINFECT_NO_PATH);
}

TEST(Disinfect, PermissionCasesWithoutRoot) {
    TempDir dir;
    // Lets the unprivileged user create its own files in this directory.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    // A read-only file of another user (root when CI runs us), readable by all.
    std::string foreign = dir / "foreign";
    writeFile(foreign, "x");
    chmod(foreign.c_str(), 0444);
    int code = runUnprivileged([&] {
        std::string own = dir / "own";
        writeFile(own, "x");
        CHILD_CHECK(chmod(own.c_str(), 0444) == 0);
        DisinfectState* state = nullptr;
        // Adds the write permission and hands back a state that remembers what to undo: 0444
        // becomes 0444 | 0200 = 0644, and VENG_PostDisinfect returns it to 0444.
        CHILD_CHECK(VENG_PreDisinfect(own.c_str(), &state) == VENG_DISINFECT_OK);
        CHILD_CHECK(state != nullptr);
        CHILD_CHECK(modeOf(own) == 0644);  // the owner write bit, nothing more
        CHILD_CHECK(access(own.c_str(), W_OK) == 0);
        CHILD_CHECK(VENG_PostDisinfect(own.c_str(), state) == VENG_DISINFECT_OK);
        CHILD_CHECK(modeOf(own) == 0444);

        // The mode goes back onto the file that was opened up, even when the
        // path has been replaced by a link meanwhile.
        std::string moved = dir / "moved";
        CHILD_CHECK(VENG_PreDisinfect(own.c_str(), &state) == VENG_DISINFECT_OK);
        CHILD_CHECK(rename(own.c_str(), moved.c_str()) == 0);
        // The old path now leads to another file. Restoring by path would miss the renamed one, so
        // its mode of 0444 below shows that the state identifies the file itself.
        CHILD_CHECK(symlink(foreign.c_str(), own.c_str()) == 0);
        CHILD_CHECK(VENG_PostDisinfect(own.c_str(), state) == VENG_DISINFECT_OK);
        CHILD_CHECK(modeOf(moved) == 0444);

        // A link is refused, not followed; a file of another user is left alone.
        std::string target = dir / "target";
        writeFile(target, "x");
        CHILD_CHECK(chmod(target.c_str(), 0444) == 0);
        std::string link = dir / "link";
        CHILD_CHECK(symlink(target.c_str(), link.c_str()) == 0);
        state = reinterpret_cast<DisinfectState*>(0x1);
        CHILD_CHECK(VENG_PreDisinfect(link.c_str(), &state) == VENG_DISINFECT_NO_ACCESS);
        CHILD_CHECK(state == nullptr);
        CHILD_CHECK(modeOf(target) == 0444);
        CHILD_CHECK(VENG_PreDisinfect(foreign.c_str(), &state) == VENG_DISINFECT_NO_ACCESS);
        CHILD_CHECK(state == nullptr);
        CHILD_CHECK(VENG_PreDisinfect((dir / "missing").c_str(), &state) ==
                    VENG_DISINFECT_NO_ACCESS);
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(modeOf(foreign), 0444u) << "never widened to others";
}

// The fork of a file is its sibling in the same directory with "._" before the name. The sibling
// itself does not count as such a file, and a path without a sibling cannot be opened.
TEST(ResourceForks, AppleDoubleSibling) {
    TempDir dir;
    writeFile(dir / "file", "data");
    writeFile(dir / "._file", "fork");
    EXPECT_TRUE(MACV_isMacFile((dir / "file").c_str()));
    EXPECT_FALSE(MACV_isMacFile((dir / "._file").c_str()));
    EXPECT_FALSE(MACV_isMacFile(nullptr));
    EXPECT_EQ(MACV_openRF(nullptr, O_RDONLY), -1);
    EXPECT_EQ(MACV_openRF((dir / "other").c_str(), O_RDONLY), -1);
    // Longer than the 255 bytes Linux file systems commonly allow for a name; the call must answer
    // -1.
    std::string longPath = dir.path() + "/" + std::string(1100, 'a');
    EXPECT_EQ(MACV_openRF(longPath.c_str(), O_RDONLY), -1);

    // A bare name without a directory part: "._" goes in front of it.
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    // A bare name can be found only from inside its directory. The old working directory is put
    // back before the descriptor is checked, so a failed check does not leave later tests
    // elsewhere.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    Fd fork(MACV_openRF("file", O_RDONLY));
    ASSERT_EQ(chdir(saved), 0);
    ASSERT_GE(fork.fd, 0);
    char buf[8] = {};
    // The content tells the two files apart: "fork" comes from the sibling, "data" would mean the
    // plain file was opened.
    EXPECT_EQ(read(fork.fd, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "fork");
}

// The match functions are given unrelated numbers and must still answer 1.
TEST(FileWrappers, CompatibilityAnswers) {
    EXPECT_EQ(IsMajorVersionMatch(12345), 1);
    EXPECT_EQ(IsMinorVersionMatch(0), 1);
    EXPECT_EQ(IsProcessorArcMatch(7), 1);
    EXPECT_EQ(IsLanguageMatch(9), 1);
    EXPECT_EQ(VENG_MachineCaps(), 3);
}

}  // namespace
