/*
 * Checks two directory listing interfaces and the helpers that answer questions about stat
 * records, on a scratch directory with one entry of each interesting type. Both listings start
 * with a first call that already fills in an entry, go on with next calls, and end by releasing
 * the data and the handle. Their answers are opposite: S_FindNext returns 0 for a further entry
 * and 1 at the end, while zelmorFindNext returns 1 for a further entry and 0 at the end. S_Find
 * reports a type as seen through links; zelmorFind keeps the records of both the link and its
 * target.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "ChildProcess.h"
#include "TempDir.h"
#include "platform/Find.h"

namespace {

// Leaves a one-byte file, closed by the time the call returns.
void touch(const std::string& path) {
    std::ofstream(path) << "x";
}

// A directory with a regular file, a FIFO, a link to the file and a subdirectory.
struct Fixture {
    TempDir dir;
    Fixture() {
        touch(dir / "a");
        // A FIFO is neither a regular file nor a directory. The code under test may examine but
        // not open it, since opening one for reading waits for a writer.
        mkfifo((dir / "fifo").c_str(), 0600);
        EXPECT_EQ(symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);
        mkdir((dir / "sub").c_str(), 0700);
    }
};

// Collects a whole listing as path and type. last receives the final answer of S_FindNext, or 99
// when S_FindFirst returned null, a value the tests expect from no other outcome.
std::map<std::string, int> listWithSFind(const std::string& path, int* last) {
    std::map<std::string, int> seen;
    S_FindData data{};
    S_FindHandle* h = S_FindFirst(path.c_str(), &data);
    *last = h ? 0 : 99;
    while (h) {
        // The map key is a copy of the path, so it stays valid after the next call and after the
        // buffer is freed.
        seen[data.path] = data.type;
        *last = S_FindNext(h, &data);
        if (*last != 0) break;
    }
    // Reached with a null handle as well, when the listing never started, so both calls have to
    // accept one.
    S_FindFreeBuffer(h, &data);
    S_FindClose(h);
    return seen;
}

// Entries come back as directory plus name, and "." and ".." are not among them. The link is
// reported as a file because its target is one.
TEST(SFind, ListsOneDirectoryWithTypes) {
    Fixture f;
    int last = 0;
    auto seen = listWithSFind(f.dir.path(), &last);
    EXPECT_EQ(last, 1);
    std::map<std::string, int> expected = {
        {f.dir / "a", S_FIND_TYPE_FILE},
        {f.dir / "fifo", S_FIND_TYPE_OTHER},
        {f.dir / "link", S_FIND_TYPE_FILE},  // as stat, following links, sees it
        {f.dir / "sub", S_FIND_TYPE_DIRECTORY},
    };
    EXPECT_EQ(seen, expected);
}

// An empty directory gives the same null as a missing path, so the result alone does not tell them
// apart. A path naming a regular file is a listing of one entry, followed directly by the end.
TEST(SFind, EmptyDirectorySingleFileAndMissing) {
    TempDir dir;
    S_FindData data{};
    EXPECT_EQ(S_FindFirst(dir.path().c_str(), &data), nullptr);
    EXPECT_EQ(data.path, nullptr);
    EXPECT_EQ(S_FindFirst((dir / "missing").c_str(), &data), nullptr);
    EXPECT_EQ(S_FindFirst(dir.path().c_str(), nullptr), nullptr);

    touch(dir / "file");
    std::string file = dir / "file";
    S_FindHandle* h = S_FindFirst(file.c_str(), &data);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::string(data.path), file);
    EXPECT_EQ(data.type, S_FIND_TYPE_FILE);
    EXPECT_EQ(S_FindNext(h, &data), 1);
    // Freeing also resets the path and the capacity, which lets the same record be used for
    // another search.
    S_FindFreeBuffer(h, &data);
    EXPECT_EQ(data.path, nullptr);
    EXPECT_EQ(data.capacity, 0);
    S_FindClose(h);
    S_FindClose(nullptr);
    EXPECT_EQ(S_FindFirst("/dev/null", &data), nullptr) << "neither file nor directory";
}

// A link without a target cannot be examined by following it. That ends the listing with an error,
// where zelmorFind goes on and records the link.
TEST(SFind, DanglingLinkEndsTheListing) {
    TempDir dir;
    ASSERT_EQ(symlink((dir / "missing").c_str(), (dir / "dangling").c_str()), 0);
    S_FindData data{};
    EXPECT_EQ(S_FindFirst(dir.path().c_str(), &data), nullptr)
        << "the only entry cannot be examined";
    EXPECT_EQ(data.path, nullptr) << "nothing left for the caller to free";

    touch(dir / "a");
    int last = 0;
    // The order of directory entries is not fixed. If "a" comes first it is listed and last
    // becomes -1; if the link comes first nothing is listed and last is 99.
    auto seen = listWithSFind(dir.path(), &last);
    // Whichever comes first, the dangling link answers -1 (at S_FindFirst: null).
    EXPECT_TRUE(last == -1 || last == 99) << last;
    EXPECT_EQ(seen.count(dir / "dangling"), 0u);
}

// Both "/" and the empty string list the root directory. Putting a slash between "/" and a name
// without a check would give paths that begin with two slashes.
TEST(Find, RootPathsHaveOneSlash) {
    for (const char* root : {"/", ""}) {
        SCOPED_TRACE(root);
        S_FindData sd{};
        S_FindHandle* sh = S_FindFirst(root, &sd);
        ASSERT_NE(sh, nullptr);
        EXPECT_EQ(sd.path[0], '/');
        EXPECT_NE(sd.path[1], '/');
        S_FindFreeBuffer(sh, &sd);
        S_FindClose(sh);

        FindData zd{};
        FindHandle* zh = zelmorFindFirst(root, &zd);
        ASSERT_NE(zh, nullptr);
        int r = 1;
        // A few entries are enough. r starts at 1 because the first call has already filled in an
        // entry to look at.
        for (int i = 0; i < 3 && r != 0; ++i) {
            EXPECT_EQ(zd.path[0], '/');
            EXPECT_NE(zd.path[1], '/') << zd.path;
            r = zelmorFindNext(zh, &zd);
        }
        // This close releases the data along with the handle, so there is no separate call to free
        // the buffer as in S_Find.
        zelmorFindClose(zh, &zd);
        EXPECT_EQ(zd.path, nullptr);
    }
}

TEST(ZelmorFind, KeepsLinkAndTargetRecords) {
    Fixture f;
    ASSERT_EQ(symlink((f.dir / "missing").c_str(), (f.dir / "dangling").c_str()), 0);
    // The expected paths have one slash before the name, so the slash given here must not be
    // doubled.
    std::string withSlash = f.dir.path() + "/";
    FindData data{};
    FindHandle* h = zelmorFindFirst(withSlash.c_str(), &data);
    ASSERT_NE(h, nullptr);
    std::map<std::string, std::pair<mode_t, mode_t>> seen;  // link type, target type
    // The body handles the entry of the first call before asking for the next, and the loop ends
    // at 0. Any other answer than 1 stops the test.
    for (int r = 1; r != 0; r = zelmorFindNext(h, &data)) {
        ASSERT_EQ(r, 1);
        EXPECT_EQ(h->error, 0);
        seen[data.path] = {data.link.st_mode & S_IFMT, data.target.st_mode & S_IFMT};
    }
    zelmorFindClose(h, &data);
    // A link to a file has two different types, S_IFLNK and S_IFREG; for other entries both are
    // equal. The dangling link has no target to examine, so its own type stands in both places and
    // no error is set.
    std::map<std::string, std::pair<mode_t, mode_t>> expected = {
        {f.dir / "a", {S_IFREG, S_IFREG}},        {f.dir / "fifo", {S_IFIFO, S_IFIFO}},
        {f.dir / "link", {S_IFLNK, S_IFREG}},     {f.dir / "sub", {S_IFDIR, S_IFDIR}},
        {f.dir / "dangling", {S_IFLNK, S_IFLNK}},
    };
    EXPECT_EQ(seen, expected);
}

TEST(ZelmorFind, FirstOnFilesLinksAndEmptyDirectories) {
    Fixture f;
    FindData data{};
    // Starting at a link to a regular file gives a listing of that one path, still with both
    // records. The next call reports the end at once.
    FindHandle* h = zelmorFindFirst((f.dir / "link").c_str(), &data);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->singleFile, 1);
    EXPECT_TRUE(S_ISLNK(data.link.st_mode));
    EXPECT_TRUE(S_ISREG(data.target.st_mode));
    EXPECT_EQ(zelmorFindNext(h, &data), 0);
    struct stat info;
    // These two return 0 for success and 1 for failure, unlike the yes-or-no helpers, where 1
    // means yes.
    EXPECT_EQ(zelmorGetLinkInfoFromFindData(&data, &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(zelmorGetFileInfoFromFindData(&data, &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(zelmorGetFileInfoFromFindData(nullptr, &info), 1);
    zelmorFindClose(h, &data);

    // The starting path is judged more strictly than the entries of a directory: a FIFO or a
    // dangling link is listed when found inside one, but gives null when named directly.
    EXPECT_EQ(zelmorFindFirst((f.dir / "sub").c_str(), &data), nullptr) << "empty directory";
    ASSERT_EQ(symlink((f.dir / "missing").c_str(), (f.dir / "dangling").c_str()), 0);
    EXPECT_EQ(zelmorFindFirst((f.dir / "dangling").c_str(), &data), nullptr);
    EXPECT_EQ(zelmorFindFirst((f.dir / "fifo").c_str(), &data), nullptr);
    EXPECT_EQ(zelmorFindFirst((f.dir / "missing").c_str(), &data), nullptr);
    zelmorFindClose(nullptr, nullptr);
}

// A directory that cannot be read is not the same as an empty one: the caller gets a handle whose
// error is 1 and a path text that carries the errno. Callers have to check the error before they
// take the path for a file name.
TEST(ZelmorFind, UnreadableDirectoryReportsWhy) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    std::string locked = dir / "locked";
    int code = runUnprivileged([&] {
        CHILD_CHECK(mkdir(locked.c_str(), 0700) == 0);
        touch(locked + "/inside");
        // Without the read bit the directory can still be examined, but opening it to list its
        // entries fails with EACCES, which is 13 on Linux. Root would be let in, hence the
        // unprivileged run.
        CHILD_CHECK(chmod(locked.c_str(), 0300) == 0);  // enterable, not readable
        FindData data{};
        FindHandle* h = zelmorFindFirst(locked.c_str(), &data);
        CHILD_CHECK(h != nullptr);
        CHILD_CHECK(h->error == 1);
        CHILD_CHECK(std::string(data.path) == locked + " (errno is 13)");
        CHILD_CHECK(zelmorFindNext(h, &data) == 0);
        zelmorFindClose(h, &data);

        S_FindData sd{};
        // This interface has no place for a reason and answers with the same null as for an empty
        // directory.
        CHILD_CHECK(S_FindFirst(locked.c_str(), &sd) == nullptr);
        // Makes the directory listable again, so that its content can be cleared away.
        CHILD_CHECK(chmod(locked.c_str(), 0700) == 0);
        return 0;
    });
    EXPECT_EQ(code, 0);
}

TEST(FileInfo, RecordQuestions) {
    Fixture f;
    struct stat file, link, dir;
    ASSERT_EQ(zelmorGetFileInfo((f.dir / "link").c_str(), &file), 0);
    ASSERT_EQ(zelmorGetLinkInfo((f.dir / "link").c_str(), &link), 0);
    ASSERT_EQ(zelmorGetLinkInfo((f.dir / "sub").c_str(), &dir), 0);
    // dir already holds the record of "sub" and is used again in the table below, so this failing
    // call and the one with a null path must leave it unchanged.
    EXPECT_EQ(zelmorGetLinkInfo((f.dir / "missing").c_str(), &dir), 1);
    EXPECT_EQ(zelmorGetFileInfo(nullptr, &dir), 1);

    // The answers come from the record alone; the path "x" is just a filler. A null record gives 0
    // to all three questions.
    struct Case {
        const char* name;
        const struct stat* info;
        int isLink, isFile, isDir;
    } cases[] = {
        {"file", &file, 0, 1, 0},
        {"link", &link, 1, 0, 0},
        {"dir", &dir, 0, 0, 1},
        {"null", nullptr, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zelmorIsLink("x", c.info), c.isLink);
        EXPECT_EQ(zelmorIsNormalFile("x", c.info), c.isFile);
        EXPECT_EQ(zelmorIsDirectory("x", c.info), c.isDir);
    }
    struct stat exe = file;
    // With 0640 nobody has an execute bit. In 0601 just the bit for others is set, and that is
    // already enough.
    exe.st_mode = S_IFREG | 0640;
    EXPECT_FALSE(zelmorIsExecutable("x", &exe));
    exe.st_mode = S_IFREG | 0601;
    EXPECT_TRUE(zelmorIsExecutable("x", &exe));

    // Inode numbers keep all 64 bits.
    struct stat big = file;
    // This value needs 33 bits; cut to 32 it would come back as 0x23456789.
    big.st_ino = 0x123456789ULL;
    EXPECT_EQ(zelmorGetFileID("x", &big), 0x123456789ULL);
    EXPECT_EQ(zelmorGetFSID("x", &file), static_cast<U64>(file.st_dev));
    EXPECT_EQ(zelmorGetFileID("x", nullptr), 0u);

    // Case matters: 'a' is 97 and 'A' is 65, so the result is positive.
    EXPECT_GT(zelmorCmpFilespec("a", "A"), 0);
    EXPECT_EQ(zelmorCmpFilespec("/x", "/x"), 0);
    EXPECT_EQ(zelmorCmpFilespec("a", nullptr), 1);
    // Returns an allocated copy that the caller frees. The doubled and trailing slashes are kept.
    char* copy = zelmorNormalisePath("/x//y/");
    EXPECT_STREQ(copy, "/x//y/");
    free(copy);
    EXPECT_TRUE(zelmorCheckMessage("m"));
    EXPECT_FALSE(zelmorCheckMessage(""));
    EXPECT_FALSE(zelmorCheckMessage(nullptr));
}

TEST(FileInfo, ResetAccessTime) {
    TempDir dir;
    std::string path = dir / "f";
    touch(path);
    struct stat before;
    // Fills the whole record first, then the two times are replaced. They differ by 100 seconds,
    // so exchanging them would be noticed.
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    before.st_atime = 1000000000;
    before.st_mtime = 1000000100;
    EXPECT_EQ(zelmorRstAccTime(path.c_str(), &before), 1);
    struct stat after;
    stat(path.c_str(), &after);
    EXPECT_EQ(after.st_atime, 1000000000);
    EXPECT_EQ(after.st_mtime, 1000000100);
    EXPECT_EQ(zelmorRstAccTime(path.c_str(), nullptr), 0);
    EXPECT_EQ(zelmorRstAccTime((dir / "missing").c_str(), &before), 0);
}

// Returns 1 when the file was removed and 0 otherwise, also for a missing file or a null path.
// Removing needs write permission on the directory, not on the file, so a file of mode 0444 goes
// away.
TEST(FileInfo, RemoveFile) {
    TempDir dir;
    EXPECT_EQ(zelmorRemoveFile((dir / "missing").c_str()), 0);
    EXPECT_EQ(zelmorRemoveFile(nullptr), 0);
    std::string ro = dir / "readonly";
    touch(ro);
    chmod(ro.c_str(), 0444);
    EXPECT_EQ(zelmorRemoveFile(ro.c_str()), 1);
    EXPECT_NE(access(ro.c_str(), F_OK), 0);

    // In a directory it may not change, the file keeps its mode and owner.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    std::string locked = dir / "locked";
    int code = runUnprivileged([&] {
        CHILD_CHECK(mkdir(locked.c_str(), 0700) == 0);
        std::string file = locked + "/f";
        touch(file);
        CHILD_CHECK(chmod(file.c_str(), 0444) == 0);
        // The directory can be read and entered but not changed, so the removal fails. Whatever
        // was tried on the file before that must not show afterwards in its mode or owner.
        CHILD_CHECK(chmod(locked.c_str(), 0500) == 0);
        CHILD_CHECK(zelmorRemoveFile(file.c_str()) == 0);
        struct stat st;
        CHILD_CHECK(stat(file.c_str(), &st) == 0);
        CHILD_CHECK((st.st_mode & 07777) == 0444);
        CHILD_CHECK(st.st_uid == geteuid());
        // Gives the write permission back, so that the file inside can be deleted later.
        CHILD_CHECK(chmod(locked.c_str(), 0700) == 0);
        return 0;
    });
    EXPECT_EQ(code, 0);
}

TEST(FileInfo, Callbacks) {
    FileCallbacks cb;
    // A marker that is neither null nor a real function shows which entries the call writes: 1, 2,
    // 3 and 6 must change, while 0, 4 and 5 must keep what the caller put there.
    for (auto& e : cb.entry) e = reinterpret_cast<void*>(0x5);
    EXPECT_EQ(zelmorGetFileCallbacks(&cb), 1);
    EXPECT_EQ(cb.entry[0], reinterpret_cast<void*>(0x5));
    EXPECT_EQ(cb.entry[3], reinterpret_cast<void*>(&VESK_lseek));
    EXPECT_NE(cb.entry[1], reinterpret_cast<void*>(0x5));
    EXPECT_NE(cb.entry[2], reinterpret_cast<void*>(0x5));
    EXPECT_EQ(cb.entry[4], reinterpret_cast<void*>(0x5));
    EXPECT_EQ(cb.entry[5], reinterpret_cast<void*>(0x5));
    EXPECT_NE(cb.entry[6], reinterpret_cast<void*>(0x5));
    EXPECT_EQ(zelmorGetFileCallbacks(nullptr), 0);
}

}  // namespace
