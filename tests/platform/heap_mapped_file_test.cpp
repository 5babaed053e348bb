/*
 * Checks the VENG_MMF calls, which map part of an open file into memory, and the page rounding of
 * VENG_pageAlignSize. The tests on regular files build one with fileWith in a temporary folder,
 * map a range of it, and judge the outcome through the mapped bytes, through the descriptor, or
 * both. The descriptor is held by an Fd and stays open after VENG_MMFClose, because contents and
 * size are read back through it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/MappedFile.h"
#include "platform/TempDir.h"

namespace {

// An open descriptor for one test, closed at the end.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        // A failed open is stored as -1 and skipped here, so a test can build the guard first and
        // assert on get() afterwards.
        if (fd_ >= 0) close(fd_);
    }
    // A copy would close the same number twice, the second time perhaps hitting a descriptor
    // opened in between.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// The -1 of a failed fstat matches no expected size, so the comparison in the test fails.
off_t sizeOf(int fd) {
    struct stat info;
    return fstat(fd, &info) == 0 ? info.st_size : -1;
}

// The caller owns the returned descriptor; -1 means that the open or the write failed. A short
// write counts as failure too.
int fileWith(const TempDir& dir, const std::string& content) {
    int fd = open((dir / "mapped").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0 && !content.empty() &&
        pwrite(fd, content.data(), content.size(), 0) != ssize_t(content.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(HeapMappedFile, PageAlignSize) {
    const struct {
        size_t in, out;
    } cases[] = {{0, 0}, {1, 4096}, {4095, 4096}, {4096, 4096}, {4097, 8192}};
    for (const auto& c : cases) EXPECT_EQ(VENG_pageAlignSize(c.in), c.out) << c.in;
}

TEST(HeapMappedFile, NewExtendsAShortFileAndWritesBack) {
    TempDir dir;
    Fd fd(fileWith(dir, "head"));
    ASSERT_GE(fd.get(), 0);
    VENG_MMFHandle* map = VENG_MMFNew(fd.get(), nullptr, 0, 8192);
    ASSERT_NE(map, nullptr);
    // The file had 4 bytes and the range ends at 8192, so it had to grow: touching a mapped page
    // wholly past the end of a file raises SIGBUS.
    EXPECT_EQ(sizeOf(fd.get()), 8192);
    auto* bytes = static_cast<char*>(VENG_MMFBaseAddress(map));
    EXPECT_EQ(std::string(bytes, 4), "head");
    EXPECT_EQ(bytes[8191], 0);
    std::memcpy(bytes + 8000, "tail", 4);
    EXPECT_EQ(VENG_MMFClose(map), 0);
    char back[4];
    ASSERT_EQ(pread(fd.get(), back, 4, 8000), 4);
    EXPECT_EQ(std::string(back, 4), "tail");
}

TEST(HeapMappedFile, NewLeavesTheDataOfALongerFile) {
    TempDir dir;
    Fd fd(fileWith(dir, std::string(3 * 4096, 'D')));
    ASSERT_GE(fd.get(), 0);
    // The range covers bytes 4096 to 8191 of 12288, so the file is long enough and must be neither
    // grown nor cut.
    VENG_MMFHandle* map = VENG_MMFNew(fd.get(), nullptr, 4096, 4096);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(VENG_MMFClose(map), 0);
    EXPECT_EQ(sizeOf(fd.get()), 3 * 4096);
    char last = 0;
    ASSERT_EQ(pread(fd.get(), &last, 1, 2 * 4096 - 1), 1);
    EXPECT_EQ(last, 'D');
}

TEST(HeapMappedFile, WholeFileFromAPageAlignedOffset) {
    TempDir dir;
    std::string content(4096, 'a');
    content += "second page";
    Fd fd(fileWith(dir, content));
    ASSERT_GE(fd.get(), 0);
    // Length 0 asks for everything from the offset on: 4107 - 4096 leaves 11 bytes.
    VENG_MMFHandle* map = VENG_MMFOpen(fd.get(), nullptr, 4096, 0);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->length, 11u);
    EXPECT_EQ(std::string(static_cast<char*>(VENG_MMFBaseAddress(map)), 11), "second page");
    EXPECT_EQ(VENG_MMFClose(map), 0);

    errno = 0;
    EXPECT_EQ(VENG_MMFOpen(fd.get(), nullptr, 100, 0), nullptr);  // not on a page boundary
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(VENG_MMFOpen(fd.get(), nullptr, 8192, 0), nullptr);  // nothing left to map
    EXPECT_EQ(VENG_MMFNew(fd.get(), nullptr, -4096, 10), nullptr);
    // The refused calls, VENG_MMFNew with its negative offset among them, must not have resized
    // the file.
    EXPECT_EQ(sizeOf(fd.get()), off_t(content.size()));
}

TEST(HeapMappedFile, WholeFileMustBeARegularFile) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    Fd in(pipeEnds[0]), out(pipeEnds[1]);
    errno = 0;
    EXPECT_EQ(VENG_MMFOpen(in.get(), nullptr, 0, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(HeapMappedFile, RequestedAddressAlreadyInUseGivesNull) {
    TempDir dir;
    Fd fd(fileWith(dir, std::string(4096, 'f')));
    ASSERT_GE(fd.get(), 0);
    // Occupies a page, so that its address is known to be in use.
    void* taken = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(taken, MAP_FAILED);
    std::memset(taken, 'x', 4096);
    EXPECT_EQ(VENG_MMFOpen(fd.get(), taken, 0, 4096), nullptr);
    EXPECT_EQ(static_cast<char*>(taken)[0], 'x');  // what was there is still there
    munmap(taken, 4096);

    // A free address is honoured.
    VENG_MMFHandle* map = VENG_MMFOpen(fd.get(), taken, 0, 4096);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(VENG_MMFBaseAddress(map), taken);
    EXPECT_EQ(static_cast<char*>(taken)[0], 'f');
    EXPECT_EQ(VENG_MMFClose(map), 0);
    EXPECT_EQ(VENG_MMFClose(nullptr), -1);
}

}  // namespace
