/*
 * Runs the folder calls on real files under each test's own RootDir, checking first the return
 * code (0 for done, 1 for refused) and then what is left on disk. Modes are read through modeOf,
 * which does not follow links. The umask belongs to the whole process, so tests that tighten it
 * put the old value back before they go on.
 */
#include "autoupdate/base/Folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "UpdateFixture.h"

namespace {

namespace fs = std::filesystem;
using autoupdate::deleteDirectory;
using autoupdate::lk_url_create;
using autoupdate::lk_url_remove;
using autoupdate::lk_url_rename;
using autoupdate::lk_url_temporary;
using update_test::RootDir;

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so a
// plain 0755 can be compared.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(UpdateFolders, CreateSetsModeWhateverTheUmaskAndOnExistingFolders) {
    RootDir root;
    // Under umask 077 a mkdir asking for 0755 gives 0700, so 0755 below shows the mask was
    // overcome.
    mode_t old = ::umask(077);
    EXPECT_EQ(lk_url_create(root / "fresh"), 0);
    ::umask(old);
    EXPECT_EQ(modeOf(root / "fresh"), 0755u);

    fs::create_directory(root / "existing");
    ::chmod((root / "existing").c_str(), 0700);
    EXPECT_EQ(lk_url_create(root / "existing"), 0);
    EXPECT_EQ(modeOf(root / "existing"), 0755u);
}

TEST(UpdateFolders, CreateRefusesWhatIsNoFolder) {
    RootDir root;
    fs::create_directory(root / "target");
    ::chmod((root / "target").c_str(), 0700);
    // The target starts at 0700: had the link been followed, its mode would have become 0755.
    fs::create_directory_symlink(root / "target", root / "link");
    RootDir::write(root / "file", "x");
    EXPECT_EQ(lk_url_create(root / "link"), 1);
    EXPECT_EQ(modeOf(root / "target"), 0700u) << "a link was followed";
    EXPECT_EQ(lk_url_create(root / "file"), 1);
    EXPECT_EQ(lk_url_create(root / "missing/parent"), 1);
    // A name of 1100 bytes is far over the usual limit of 255.
    EXPECT_EQ(lk_url_create(root / std::string(1100, 'a')), 1);
}

TEST(UpdateFolders, RenameNeedsTheSource) {
    RootDir root;
    fs::create_directory(root / "a");
    EXPECT_EQ(lk_url_rename(root / "a", root / "b"), 0);
    EXPECT_TRUE(fs::is_directory(root / "b"));
    EXPECT_EQ(lk_url_rename(root / "a", root / "c"), 1);
    EXPECT_FALSE(fs::exists(root / "c"));
}

TEST(UpdateFolders, TemporaryFolderIsNewAndOpen) {
    RootDir root;
    mode_t old = ::umask(077);
    std::string first, second;
    EXPECT_EQ(lk_url_temporary(root / "tmp.XXXXXX", first), 0);
    EXPECT_EQ(lk_url_temporary(root / "tmp.XXXXXX", second), 0);
    ::umask(old);
    EXPECT_NE(first, second);
    EXPECT_EQ(modeOf(first), 0755u);
    std::string unchanged = "kept";
    EXPECT_EQ(lk_url_temporary(root / "no-such/tmp.XXXXXX", unchanged), 1);
    EXPECT_EQ(unchanged, "kept");
    EXPECT_EQ(lk_url_temporary(root / "no-pattern", unchanged), 1);
}

TEST(UpdateFolders, RemoveTakesTheWholeTreeAndNeverFollowsLinks) {
    RootDir root;
    // Outside the tree: must survive.
    fs::create_directories(root / "outside/deep");
    RootDir::write(root / "outside/deep/keep", "keep");
    RootDir::write(root / "outside/file", "keep");

    std::string tree = root / "tree";
    fs::create_directories(tree + "/a/b/c");
    RootDir::write(tree + "/a/b/c/f", "1");
    RootDir::write(tree + "/a/g", "2");
    fs::create_directory_symlink(root / "outside", tree + "/a/to-outside");
    fs::create_symlink(root / "outside/file", tree + "/a/b/to-file");
    // Opening a FIFO to read would wait for a writer, so removal has to unlink it unopened.
    ASSERT_EQ(::mkfifo((tree + "/fifo").c_str(), 0600), 0);
    fs::create_directory(tree + "/closed");
    RootDir::write(tree + "/closed/x", "3");
    if (::geteuid() == 0) ::chmod((tree + "/closed").c_str(), 0);  // root still removes it

    EXPECT_EQ(lk_url_remove(tree), 0);
    // symlink_status looks at the path itself, so a dangling link left there would still count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(root / "outside/deep/keep"));
    EXPECT_TRUE(fs::exists(root / "outside/file"));

    // A link given as the path itself is removed, its target kept.
    fs::create_directory_symlink(root / "outside", root / "top-link");
    EXPECT_EQ(lk_url_remove(root / "top-link"), 0);
    EXPECT_TRUE(fs::exists(root / "outside/deep/keep"));

    RootDir::write(root / "plain", "x");
    EXPECT_EQ(lk_url_remove(root / "plain"), 0);
    // A path that does not exist counts as removed.
    EXPECT_EQ(lk_url_remove(root / "never-there"), 0);
}

}  // namespace
