// Container writer and reader: the byte format, the naming rule, sizes at the
// chunk edges and the limit, and every refusal leaving nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "QuarantineFixture.h"
#include "foundation/core/UniqueFd.h"
#include "quarantine/SafeCopy.h"
#include "support/WaitUntil.h"

using namespace quarantine_test;
using foundation::UniqueFd;

namespace {

const unsigned char kKey[] = "store key for the tests, 32 byte";

U32 le32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<U32>(b[at + 3]) << 24;
}

struct WriterDeleter {
    void operator()(CISafeCopy* w) const { delete_CISafeCopy(w); }
};
using Writer = std::unique_ptr<CISafeCopy, WriterDeleter>;

class SafeCopyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        writer.reset(new_CISafeCopy());
        ASSERT_TRUE(writer);
        ASSERT_EQ(SetRecycleBinLoc(writer.get(), bin.slash().c_str()), KL_OK);
        ASSERT_EQ(SetEncrKey(writer.get(), kKey, 32), KL_OK);
    }

    struct Stored {
        KLRESULT code;
        std::string name;
        Bytes sha;
        U32 size;
    };

    Stored store(const Bytes& content) {
        std::string src = work / "source";
        ::unlink(src.c_str());
        writeBytes(src, content);
        UniqueFd fd(::open(src.c_str(), O_RDONLY));
        Stored s{0, {}, Bytes(32), 0};
        char name[CISAFECOPY_NAME_SIZE] = {};
        s.code = SafeCopyFile(writer.get(), fd.get(), name, s.sha.data(), &s.size);
        s.name = name;
        return s;
    }

    std::string container(const Stored& s) const { return bin / s.name; }

    ScratchDir bin, work;
    Writer writer;
};

TEST_F(SafeCopyTest, RoundTripCarriesEveryHeaderField) {
    Bytes content = textBytes(100);
    Stored s = store(content);
    ASSERT_EQ(s.code, KL_OK);
    ASSERT_EQ(s.name.size(), 23u);
    EXPECT_EQ(s.name.substr(0, 2), "KL");
    EXPECT_EQ(s.name.substr(19), ".dat");
    EXPECT_TRUE(std::all_of(s.name.begin() + 2, s.name.begin() + 19,
                            [](char c) { return c >= '0' && c <= '9'; }));
    EXPECT_EQ(modeOf(container(s)), 0400u);

    Bytes file = readBytes(container(s));
    ASSERT_GT(file.size(), CISAFECOPY_HEADER_SIZE);
    EXPECT_EQ(file.size(), s.size);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{0x50, 0x5C, 0x01, 0x00}));
    EXPECT_EQ(le32(file, 4), 1u);  // AES-256-CBC
    EXPECT_EQ(le32(file, 8), 1u);  // zlib stream
    EXPECT_EQ(le32(file, 12), 4000u);
    EXPECT_NE(Bytes(file.begin() + 16, file.begin() + 24), Bytes(8, 0));
    EXPECT_EQ(Bytes(file.begin() + 24, file.begin() + 56), sha256(content));
    EXPECT_EQ(s.sha, sha256(content));
    EXPECT_EQ(Bytes(file.begin() + 56, file.begin() + 88),
              sha256(file.data() + CISAFECOPY_HEADER_SIZE, file.size() - CISAFECOPY_HEADER_SIZE));
    // Whole cipher blocks after the header.
    EXPECT_EQ((file.size() - CISAFECOPY_HEADER_SIZE) % 16, 0u);

    std::string target = work / "restored";
    ASSERT_EQ(SafeRestoreFile(writer.get(), s.name.c_str(), target.c_str(), s.sha.data()), KL_OK);
    EXPECT_EQ(readBytes(target), content);
    EXPECT_EQ(modeOf(target), 0400u);
}

struct SizeCase {
    const char* label;
    size_t size;
    U32 compression;
    U32 encryption;
    bool random;
};

// The case's label, where GoogleTest would otherwise print the struct's raw bytes,
// which differ between builds.
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.label;
}

class SafeCopySizes : public SafeCopyTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SafeCopySizes, RestoresByteForByte) {
    const SizeCase& c = GetParam();
    ASSERT_EQ(SetCmprType(writer.get(), c.compression), KL_OK);
    ASSERT_EQ(SetEncrType(writer.get(), c.encryption), KL_OK);
    Bytes content = c.random ? randomBytes(c.size, 7) : textBytes(c.size);
    Stored s = store(content);
    ASSERT_EQ(s.code, KL_OK);
    Bytes file = readBytes(container(s));
    EXPECT_EQ(le32(file, 4), c.encryption);
    EXPECT_EQ(le32(file, 8), c.compression == CISAFECOPY_CMPR_ZLIB ? 1u : 0u);
    if (c.encryption == 0) {
        EXPECT_EQ(Bytes(file.begin() + 16, file.begin() + 24), Bytes(8, 0));
    }
    if (c.compression == CISAFECOPY_CMPR_NONE && c.encryption == 0) {
        EXPECT_EQ(Bytes(file.begin() + CISAFECOPY_HEADER_SIZE, file.end()), content);
    }

    std::string target = work / "restored";
    ASSERT_EQ(SafeRestoreFile(writer.get(), s.name.c_str(), target.c_str(), s.sha.data()), KL_OK);
    EXPECT_EQ(readBytes(target), content);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SafeCopySizes,
    ::testing::Values(SizeCase{"one_byte", 1, 21, 1, true},
                      SizeCase{"one_chunk", 65536, 21, 1, true},
                      SizeCase{"two_chunks", 131072, 21, 1, false},
                      SizeCase{"chunk_plus_one", 65537, 21, 1, true},
                      SizeCase{"plain_deflate", 131072, 21, 0, true},
                      SizeCase{"stored_encrypted", 70000, 20, 1, true},
                      SizeCase{"stored_plain", 1000, 20, 0, false},
                      SizeCase{"at_the_limit", CISAFECOPY_DEFAULT_MAX_FILE_SIZE, 21, 1, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SafeCopyTest, EmptyOrOversizedSourceLeavesNoContainer) {
    ASSERT_EQ(SetMaxFileSize(writer.get(), 4096), KL_OK);
    EXPECT_EQ(store(Bytes{}).code, KL_E_SOURCE_SIZE);
    EXPECT_EQ(store(textBytes(4097)).code, KL_E_SOURCE_SIZE);
    EXPECT_EQ(fileCount(bin.path()), 0u);
    EXPECT_EQ(store(textBytes(4096)).code, KL_OK);

    // One byte over the default limit, as a sparse file: refused by its length alone.
    Writer fresh(new_CISafeCopy());
    ASSERT_EQ(SetRecycleBinLoc(fresh.get(), work.slash().c_str()), KL_OK);
    ASSERT_EQ(SetEncrKey(fresh.get(), kKey, 32), KL_OK);
    std::string big = work / "big";
    UniqueFd fd(::open(big.c_str(), O_CREAT | O_RDWR, 0600));
    ASSERT_EQ(::ftruncate(fd.get(), CISAFECOPY_DEFAULT_MAX_FILE_SIZE + 1), 0);
    char name[CISAFECOPY_NAME_SIZE];
    U8 sha[CISAFECOPY_SHA_SIZE];
    EXPECT_EQ(SafeCopyFile(fresh.get(), fd.get(), name, sha, nullptr), KL_E_SOURCE_SIZE);
    EXPECT_EQ(fileCount(work.path()), 2u);  // the two sources, no container
}

TEST_F(SafeCopyTest, SameSecondNamesTakeTheNextAttemptNumber) {
    // Repeated until both writes fall into one second.
    for (int tries = 0; tries < 5; ++tries) {
        Stored a = store(textBytes(10));
        Stored b = store(textBytes(20));
        ASSERT_EQ(a.code, KL_OK);
        ASSERT_EQ(b.code, KL_OK);
        if (a.name.substr(0, 16) != b.name.substr(0, 16)) {
            // b took the first name of a new second: the next pair must start in a
            // later one, or its first write would take b's second's next number.
            time_t afterB = time(nullptr);
            ASSERT_TRUE(zelmor_test::waitUntil([&] { return time(nullptr) > afterB; },
                                               zelmor_test::kHangLimit, "the next second"));
            continue;
        }
        EXPECT_EQ(a.name.substr(16), "000.dat");
        EXPECT_EQ(b.name.substr(16), "001.dat");
        return;
    }
    FAIL() << "no two writes in one second";
}

// A payload that inflates past the original's recorded size: the restore stops
// writing there. The child may write 2 MiB at most; one more byte and the kernel
// ends it with SIGXFSZ.
TEST_F(SafeCopyTest, RestoreStopsWritingPastTheOriginalSize) {
    ASSERT_EQ(SetMaxFileSize(writer.get(), 16u << 20), KL_OK);
    Stored s = store(Bytes(12u << 20, 0));
    ASSERT_EQ(s.code, KL_OK);
    std::string target = work / "restored";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit cap {
            2u << 20, 2u << 20
        };
        setrlimit(RLIMIT_FSIZE, &cap);
        KLRESULT r = SafeRestoreFileUpTo(writer.get(), s.name.c_str(), target.c_str(), s.sha.data(),
                                         1u << 20);
        _exit(r == KL_E_CHECKSUM ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(target));
    // The same container up to its own size restores whole.
    EXPECT_EQ(
        SafeRestoreFileUpTo(writer.get(), s.name.c_str(), target.c_str(), s.sha.data(), 12u << 20),
        KL_OK);
    EXPECT_EQ(fs::file_size(target), 12u << 20);
}

TEST_F(SafeCopyTest, RestoreOntoAnExistingFileLeavesItAlone) {
    Stored s = store(textBytes(500));
    ASSERT_EQ(s.code, KL_OK);
    std::string target = work / "existing";
    writeBytes(target, Bytes{'k', 'e', 'e', 'p'});
    EXPECT_EQ(SafeRestoreFile(writer.get(), s.name.c_str(), target.c_str(), s.sha.data()),
              KL_E_RESTORE_EXISTS);
    EXPECT_EQ(readBytes(target), (Bytes{'k', 'e', 'e', 'p'}));

    // A name that exists but cannot be opened for reading (a dangling link) is not
    // this call's to remove either.
    std::string link = work / "dangling";
    ASSERT_EQ(::symlink((work / "nowhere").c_str(), link.c_str()), 0);
    EXPECT_EQ(SafeRestoreFile(writer.get(), s.name.c_str(), link.c_str(), s.sha.data()),
              KL_E_CREATE);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(work / "nowhere"));

    // A FIFO at the target name is an existing file: refused at once, not waited on.
    std::string fifo = work / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(SafeRestoreFile(writer.get(), s.name.c_str(), fifo.c_str(), s.sha.data()),
              KL_E_RESTORE_EXISTS);
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

struct DamageCase {
    const char* label;
    void (*damage)(Bytes& file, Bytes& expected);
    bool otherKey;
    // Where the damage shows first depends on the random salt: any of these is a refusal.
    std::vector<KLRESULT> codes;
};

// The case's label, where GoogleTest would otherwise print the struct's raw bytes,
// which differ between builds.
void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.label;
}

class SafeCopyDamage : public SafeCopyTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(SafeCopyDamage, IsRefusedWithNoTargetLeft) {
    const DamageCase& c = GetParam();
    Stored s = store(randomBytes(200000, 3));
    ASSERT_EQ(s.code, KL_OK);
    Bytes file = readBytes(container(s));
    c.damage(file, s.sha);
    ASSERT_EQ(::chmod(container(s).c_str(), 0600), 0);
    writeBytes(container(s), file);
    if (c.otherKey) {
        const unsigned char other[] = "another key";
        ASSERT_EQ(SetEncrKey(writer.get(), other, sizeof other - 1), KL_OK);
    }
    std::string target = work / "restored";
    KLRESULT r = SafeRestoreFile(writer.get(), s.name.c_str(), target.c_str(), s.sha.data());
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), r), c.codes.end()) << std::hex << r;
    EXPECT_FALSE(fs::exists(target));
}

INSTANTIATE_TEST_SUITE_P(
    Damage, SafeCopyDamage,
    ::testing::Values(
        DamageCase{
            "fourth_magic_byte", [](Bytes& f, Bytes&) { f[3] = 1; }, false, {KL_E_BAD_MAGIC}},
        DamageCase{"expected_digest", [](Bytes&, Bytes& e) { e[0] ^= 1; }, false, {KL_E_CHECKSUM}},
        DamageCase{"header_cut",
                   [](Bytes& f, Bytes&) { f.erase(f.begin() + 40, f.end()); },
                   false,
                   {KL_E_READ}},
        // A flipped bit in the middle garbles two cipher blocks, which inflate or the
        // digest then refuses.
        DamageCase{"payload_bit",
                   [](Bytes& f, Bytes&) { f[f.size() / 2] ^= 0x10; },
                   false,
                   {KL_E_COMPRESSION, KL_E_CHECKSUM}},
        DamageCase{"payload_cut",
                   [](Bytes& f, Bytes&) { f.erase(f.end() - 4096, f.end()); },
                   false,
                   {KL_E_CRYPTO, KL_E_CHECKSUM}},
        DamageCase{"iterations",
                   [](Bytes& f, Bytes&) {
                       f[12] = 0xFF;
                       f[13] = 0xFF;
                       f[14] = 0xFF;
                   },
                   false,
                   {KL_E_CRYPTO}},
        DamageCase{"wrong_key",
                   [](Bytes&, Bytes&) {},
                   true,
                   {KL_E_CRYPTO, KL_E_COMPRESSION, KL_E_CHECKSUM}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SafeCopyTest, MissingContainerTouchesNoTarget) {
    std::string target = work / "restored";
    Bytes sha(32, 0);
    EXPECT_EQ(SafeRestoreFile(writer.get(), "KL20000101000000000.dat", target.c_str(), sha.data()),
              KL_E_OPEN);
    EXPECT_FALSE(fs::exists(target));
}

// The source shrinks while it is being stored: whatever the container holds must
// restore and match the digest it reports. The cut is made at the writer's first read
// of the source, which fanotify holds until the file is shorter than the length the
// writer took at the start.
TEST_F(SafeCopyTest, ShrinkingSourceStillGivesARestorableContainer) {
    Bytes content = randomBytes(24u << 20, 11);
    const size_t kCut = 3u << 20;
    std::string src = work / "source";
    writeBytes(src, content);
    UniqueFd fan(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY));
    if (!fan) GTEST_SKIP() << "fanotify: " << strerror(errno) << " (needs root)";
    ASSERT_EQ(fanotify_mark(fan.get(), FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, src.c_str()), 0)
        << strerror(errno);
    // Opened after the mark: the kernel asks about reads only of files opened since.
    UniqueFd fd(::open(src.c_str(), O_RDONLY));
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    std::atomic<int> cuts{0};
    std::thread cutter([&] {
        // Answers every read of the source; the first only once the source is cut.
        alignas(fanotify_event_metadata) char buf[4096];
        for (;;) {
            pollfd fds[2] = {{fan.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
            ssize_t n = ::read(fan.get(), buf, sizeof buf);
            if (n <= 0) return;
            auto* ev = reinterpret_cast<fanotify_event_metadata*>(buf);
            for (; FAN_EVENT_OK(ev, n); ev = FAN_EVENT_NEXT(ev, n)) {
                if (cuts == 0 && ::truncate(src.c_str(), kCut) == 0) ++cuts;
                fanotify_response allow{ev->fd, FAN_ALLOW};
                (void)!::write(fan.get(), &allow, sizeof allow);
                ::close(ev->fd);
            }
        }
    });
    char name[CISAFECOPY_NAME_SIZE] = {};
    Bytes sha(32);
    KLRESULT r = SafeCopyFile(writer.get(), fd.get(), name, sha.data(), nullptr);
    uint64_t one = 1;
    (void)!::write(stop.get(), &one, sizeof one);
    cutter.join();
    ASSERT_EQ(cuts, 1);
    ASSERT_EQ(r, KL_OK);
    std::string target = work / "restored";
    ASSERT_EQ(SafeRestoreFile(writer.get(), name, target.c_str(), sha.data()), KL_OK);
    Bytes restored = readBytes(target);
    EXPECT_EQ(sha256(restored), sha);
    EXPECT_EQ(restored.size(), kCut);
    EXPECT_TRUE(std::equal(restored.begin(), restored.end(), content.begin()));
}

TEST_F(SafeCopyTest, SettingsAndDeletion) {
    struct {
        KLRESULT got, want;
    } cases[] = {
        {SetCmprType(writer.get(), 19), KL_E_INVALIDARG},
        {SetEncrType(writer.get(), 2), KL_E_NOTIMPL},
        {SetEncrType(writer.get(), 3), KL_E_INVALIDARG},
        {SetEncrKey(writer.get(), kKey, 0), KL_E_INVALIDARG},
        {SetMaxFileSize(writer.get(), 0), KL_E_INVALIDARG},
        {FilePermissions(writer.get()), KL_E_NOTIMPL},
        {SetRecycleBinLoc(writer.get(), ""), KL_E_INVALIDARG},
        {SetRecycleBinLoc(writer.get(), work.path().c_str()),
         KL_E_BIN_DIRECTORY},  // no trailing "/"
        {SetRecycleBinLoc(writer.get(), (work / "missing/").c_str()), KL_E_BIN_DIRECTORY},
        {SafeDeleteFromBin(writer.get(), "KL20000101000000000.dat"), KL_E_REMOVE_CONTAINER},
        {SafeDeleteFromBin(writer.get(), std::string(1100, 'x').c_str()), KL_E_TOO_LONG},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    // The bin location check leaves no probe file behind.
    EXPECT_EQ(fileCount(bin.path()), 0u);

    Stored s = store(textBytes(10));
    ASSERT_EQ(s.code, KL_OK);
    EXPECT_EQ(SafeDeleteFromBin(writer.get(), s.name.c_str()), KL_OK);
    EXPECT_EQ(fileCount(bin.path()), 0u);
}

}  // namespace
