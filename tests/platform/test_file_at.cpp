/*
 * Checks how folders are opened and link texts read relative to a held descriptor. The ownership
 * rule for links is tried first on made-up stat records, then through zelmorOpenFolderAt on a real
 * tree of folders, a file and symbolic links, where folderOf reduces each outcome to an inode and
 * an errno. Links of another user can only be set up by root, so those cases are skipped for other
 * users.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "TempDir.h"
#include "platform/FileAt.h"

namespace {

constexpr uid_t kNobody = 65534;

// Fills in the owner alone; the rest of the record stays zero.
struct stat owned(uid_t uid) {
    struct stat st {};
    st.st_uid = uid;
    return st;
}

TEST(FileAt, LinkRule) {
    // A link is followed if root owns it or if its owner also owns the target. So root's link to
    // kNobody's folder passes, while kNobody's link to root's does not.
    const struct {
        uid_t link, target;
        int followed;
    } cases[] = {
        {0, 0, 1}, {0, kNobody, 1}, {kNobody, kNobody, 1}, {kNobody, 0, 0}, {1000, kNobody, 0}};
    for (const auto& c : cases) {
        struct stat l = owned(c.link), t = owned(c.target);
        EXPECT_EQ(zelmorLinkMayBeFollowed(&l, &t), c.followed) << c.link << " -> " << c.target;
    }
    EXPECT_EQ(zelmorLinkMayBeFollowed(nullptr, nullptr), 0);
}

// The folder a path leads to, by inode; 0 and errno when it could not be opened.
ino_t folderOf(int at, const std::string& path, int* error) {
    // Cleared before the call and copied right after it, since fstat and close may change errno.
    errno = 0;
    int fd = zelmorOpenFolderAt(at, path.c_str(), O_PATH);
    *error = errno;
    if (fd < 0) return 0;
    struct stat st {};
    fstat(fd, &st);
    close(fd);
    return st.st_ino;
}

TEST(FileAt, OpenFolderFollowsOnlyLinksItsRuleAllows) {
    TempDir dir;
    const std::string d = dir.path();
    ASSERT_EQ(mkdir((d + "/real").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + "/real/sub").c_str(), 0755), 0);
    std::ofstream(d + "/file") << "x";
    ASSERT_EQ(symlink("real", (d + "/own").c_str()), 0);
    // Points to itself, so resolving it can never end.
    ASSERT_EQ(symlink("loop", (d + "/loop").c_str()), 0);
    struct stat real {
    }, sub{};
    ASSERT_EQ(stat((d + "/real").c_str(), &real), 0);
    ASSERT_EQ(stat((d + "/real/sub").c_str(), &sub), 0);
    const bool root = geteuid() == 0;
    if (root) {
        // Another user's links: to root's folder, and to a folder of its own.
        ASSERT_EQ(symlink((d + "/real").c_str(), (d + "/theirs").c_str()), 0);
        ASSERT_EQ(lchown((d + "/theirs").c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(mkdir((d + "/mine").c_str(), 0755), 0);
        ASSERT_EQ(chown((d + "/mine").c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(symlink("mine", (d + "/to-mine").c_str()), 0);
        ASSERT_EQ(lchown((d + "/to-mine").c_str(), kNobody, kNobody), 0);
    }
    // Stays zero without root; the one case that uses it is then skipped.
    struct stat mine {};
    if (root) {
        ASSERT_EQ(stat((d + "/mine").c_str(), &mine), 0);
    }
    // A link refused by the rule gives ELOOP, just like a real loop, and also when it sits in the
    // middle of a path, as in theirs/sub. The link to-mine passes because kNobody owns both it and
    // its target.
    const struct {
        std::string path;
        ino_t folder;
        int error;
        bool needsRoot;
    } cases[] = {
        {d + "/real", real.st_ino, 0, false},   {d + "//real/./sub/", sub.st_ino, 0, false},
        {d + "/own/sub", sub.st_ino, 0, false}, {d + "/real/sub/..", real.st_ino, 0, false},
        {d + "/file", 0, ENOTDIR, false},       {d + "/missing", 0, ENOENT, false},
        {d + "/loop", 0, ELOOP, false},         {"", 0, ENOENT, false},
        {d + "/theirs", 0, ELOOP, true},        {d + "/theirs/sub", 0, ELOOP, true},
        {d + "/to-mine", mine.st_ino, 0, true},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && !root) continue;
        int error = 0;
        EXPECT_EQ(folderOf(AT_FDCWD, c.path, &error), c.folder) << c.path;
        if (!c.folder) {
            EXPECT_EQ(error, c.error) << c.path;
        }
    }
    // Relative to a held folder, and opened for listing rather than as a place.
    int at = open(d.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(at, 0);
    int error = 0;
    EXPECT_EQ(folderOf(at, "own/sub", &error), sub.st_ino);
    int listing = zelmorOpenFolderAt(at, "real", O_RDONLY);
    ASSERT_GE(listing, 0);
    // An O_PATH descriptor cannot be used to list a folder, so the caller's O_RDONLY must have
    // reached the open.
    EXPECT_EQ(fcntl(listing, F_GETFL) & O_PATH, 0);
    close(listing);
    close(at);
}

TEST(FileAt, ReadLinkAtReadsLongTextsWhole) {
    TempDir dir;
    // The target need not exist, as only the link's text is read. readlink cuts a text silently
    // when the buffer is too small, which the full comparison would show.
    const std::string text(3000, 'x');
    ASSERT_EQ(symlink(text.c_str(), (dir.path() + "/long").c_str()), 0);
    int at = open(dir.path().c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(at, 0);
    char* got = zelmorReadLinkAt(at, "long");
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got), text);
    // The returned text belongs to the caller and is released with free.
    free(got);
    EXPECT_EQ(zelmorReadLinkAt(at, "missing"), nullptr);
    close(at);
}

}  // namespace
