// vesk's parsers and seams: argument files, resolver settings and the live-lookup
// configuration against the real engine, quarantine lists, times and names.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/FileWrappers.h"
#include "platform/TempDir.h"
#include "scanner/Capture.h"
#include "scanner/TeskLibrary.h"
#include "scanner/VeskInfo.h"
#include "scanner/vesk/Actions.h"
#include "scanner/vesk/CommandLine.h"
#include "scanner/vesk/LiveLookup.h"
#include "scanner/vesk/Say.h"
#include "scanner/vesk/Summary.h"

using namespace scanner;

namespace {

// One input text with the calls it must satisfy. A call returns 1 with an argument in the buffer,
// 0 at the end of the input and -1 for an argument that does not fit. Texts are compared only for
// 1, so the empty ones beside 0 and -1 are not checked.
struct ArgCase {
    std::string text;
    int plain;
    std::vector<std::pair<int, std::string>> args;  // results and texts, in order
};

TEST(ArgumentFile, Cases) {
    // The two sides of the 1024-byte buffer below: 1023 characters and the terminator just fit,
    // 1024 do not.
    const std::string k1023(1023, 'k');
    const std::string k1024(1024, 'k');
    // An octal escape takes at most three digits: \1019 is octal 101, an A, followed by a plain 9,
    // and \0611x is octal 061, the character 1, followed by 1x. An unknown escape such as \q drops
    // its backslash. A pair of quotes with nothing inside is still an argument. An argument that
    // is too long is consumed whole, so the call after the -1 returns x.
    const ArgCase cases[] = {
        {"  one\ttwo\n", 0, {{1, "one"}, {1, "two"}, {0, ""}}},
        {"\"a b\" c", 0, {{1, "a b"}, {1, "c"}}},
        {"a\\ b", 0, {{1, "a b"}}},
        {"say\\\"hi\\\"", 0, {{1, "say\"hi\""}}},
        {"\\101 \\1019 \\0611x", 0, {{1, "A"}, {1, "A9"}, {1, "11x"}}},
        {"\\t\\n\\q", 0, {{1, "\t\nq"}}},
        {"\"\" next", 0, {{1, ""}, {1, "next"}}},
        {"a\\\"b c\"", 1, {{1, "a\\b c"}}},
        {"a\\ b", 1, {{1, "a\\"}, {1, "b"}}},
        {k1023 + " x", 0, {{1, k1023}, {1, "x"}}},
        {k1024 + " x", 0, {{-1, ""}, {1, "x"}}},
        {"", 0, {{0, ""}}},
    };
    for (const ArgCase& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        // fmemopen wants a writable buffer and goes on using it, so the copy must live until
        // fclose.
        std::string copy = c.text;
        FILE* f = fmemopen(copy.data(), copy.size(), "r");
        // fmemopen may refuse a buffer of size zero; an empty temporary file gives the same
        // immediate end of input.
        if (copy.empty()) f = tmpfile();
        ASSERT_TRUE(f);
        // Every call continues where the last one stopped on the same stream, so the order of the
        // pairs is part of the case.
        for (const auto& [result, text] : c.args) {
            char buf[1024];
            int r = getArgFromFile(buf, sizeof buf, f, c.plain);
            EXPECT_EQ(r, result);
            if (r == 1) {
                EXPECT_EQ(std::string(buf), text);
            }
        }
        fclose(f);
    }
}

TEST(ResolvConf, Lines) {
    // A # or a carriage return ends an address. Anything but four parts of at most three digits is
    // passed over, and so is a fourth server, as there are three slots. The keyword counts even
    // behind a leading #, but not behind 250 blanks. The last line needs no newline.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"nameserver 10.0.0.1 # office\n", {"10.0.0.1"}},
        {"nameserver\t10.0.0.2#x\nnameserver 10.0.0.3\r", {"10.0.0.2", "10.0.0.3"}},
        {"nameserver 1.2.3.4444\nnameserver 1.2.3.4.5\nnameserver 1.2.3.4x\nnameserver ::1\n", {}},
        {"# nameserver 9.9.9.9\n", {"9.9.9.9"}},
        {"nameserver 1.1.1.1\nnameserver 2.2.2.2\nnameserver 3.3.3.3\nnameserver 4.4.4.4\n",
         {"1.1.1.1", "2.2.2.2", "3.3.3.3"}},
        {std::string(250, ' ').append("nameserver 5.5.5.5\n"), {}},
        {"nameserver 6.6.6.6", {"6.6.6.6"}},
    };
    TempDir dir;
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        std::string path = dir.path() + "/resolv.conf";
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before it is read; opening it again truncates what the previous case left.
        std::ofstream(path) << text;
        DnsServers s;
        EXPECT_EQ(readResolvConf(path.c_str(), s), expected.empty() ? 0 : 1);
        // All three slots are compared, so a slot without a server must stay empty.
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(s.at[i], i < expected.size() ? expected[i] : "");
    }
    DnsServers none;
    EXPECT_EQ(readResolvConf((dir.path() + "/absent").c_str(), none), 0);
}

// The live-lookup configuration against the real engine, which keeps the values.
class LiveLookup : public ::testing::Test {
  protected:
    // Builds a real engine inside a fresh root directory. The variables are removed first, because
    // one left in the caller's shell would outrank the sources under test.
    void SetUp() override {
        for (const char* v : {"LYR_DNS_IP1", "LYR_DNS_IP2", "LYR_DNS_IP3", "LYR_CUSTOMER_ID_FILE",
                              "LYR_MACHINE_ID_FILE", "LYR_SERVER_LIST", "LYR_TOPLEVEL_DOMAIN"})
            unsetenv(v);
        setenv("ZELMOR_ROOT", root.path().c_str(), 1);
        // The engine's code lives in this library, so lib has to outlast ctx->engine. TearDown
        // destroys ctx while the fixture still holds lib.
        lib = loadTeskLibrary(ZELMOR_TESK_LIBRARY);
        ASSERT_TRUE(lib->handle) << lib->error;
        ctx = initialiseVeskInfo();
        IVeskClassFactory2* f = nullptr;
        ASSERT_EQ(lib->getClassObject(&ZELMOR_CLASSID_TESK, &IID_IClassFactory,
                                      reinterpret_cast<void**>(&f)),
                  0);
        ITESK4* e = nullptr;
        ASSERT_EQ(
            f->lpVtbl->CreateInstance(f, nullptr, &ZELMOR_IID_TESK4, reinterpret_cast<void**>(&e)),
            0);
        f->lpVtbl->Release(f);
        // The engine takes over the reference CreateInstance returned, so there is no Release for
        // it here, unlike for the factory.
        ctx->engine.reset(e);
        ctx->dataDirectory = root.path() + "/";
        setResolverSource(nullptr);
    }
    void TearDown() override {
        // The resolver source is not part of the fixture and would carry over into later tests.
        setResolverSource(nullptr);
        destroyVeskInfo(ctx);
        unsetenv("ZELMOR_ROOT");
    }
    // Reads a setting back from the engine. A failed read becomes "<error>", so it cannot pass for
    // a setting that is merely empty.
    std::string value(const char* name) {
        char buf[256] = {};
        ITESK4* e = ctx->engine.get();
        if (e->lpVtbl->GetConfigValue(e, name, 10, sizeof buf, buf, nullptr) < 0) return "<error>";
        return buf;
    }
    std::string file(const char* name, const std::string& text) {
        std::string p = root.path() + "/" + name;
        std::ofstream(p) << text;
        return p;
    }
    TempDir root;
    std::unique_ptr<TeskLibrary> lib;
    VeskInfo* ctx = nullptr;
};

// Leaves the middle slot empty to show that servers keep their positions: the third must arrive as
// LYRDNSIP3 and not move up to LYRDNSIP2.
int twoServers(DnsServers& s) {
    s.at[0] = "192.0.2.1";
    s.at[2] = "192.0.2.3";
    return 1;
}
int noServers(DnsServers&) {
    return 0;
}

// The engine keeps its values between the runs, so a slot the current source does not supply still
// shows what an earlier run put there. That is how the test tells which source was used.
TEST_F(LiveLookup, DnsSourcesInOrder) {
    file("customer.id", "c0ffee\n");
    // The resolver seam.
    setResolverSource(twoServers);
    EXPECT_EQ(configureLYR(ctx, 0), 1);
    EXPECT_EQ(value("LYRDNSIP1"), "192.0.2.1");
    EXPECT_EQ(value("LYRDNSIP2"), "");
    EXPECT_EQ(value("LYRDNSIP3"), "192.0.2.3");
    // The option: two commas in a row end the list.
    ctx->options.lookupDnsServer = "198.51.100.1,,198.51.100.3";
    EXPECT_EQ(configureLYR(ctx, 0), 1);
    EXPECT_EQ(value("LYRDNSIP1"), "198.51.100.1");
    EXPECT_EQ(value("LYRDNSIP3"), "192.0.2.3");
    // The environment outranks both.
    setenv("LYR_DNS_IP2", "203.0.113.2", 1);
    ctx->options.lookupDnsServer = "198.51.100.9";
    EXPECT_EQ(configureLYR(ctx, 0), 1);
    EXPECT_EQ(value("LYRDNSIP1"), "198.51.100.1");
    EXPECT_EQ(value("LYRDNSIP2"), "203.0.113.2");
    unsetenv("LYR_DNS_IP2");
}

TEST_F(LiveLookup, NoLocalServersWarnsAndGoesOn) {
    file("customer.id", "c0ffee");
    setResolverSource(noServers);
    Capture err(stderr);
    // No resolver answer: the resolv.conf fallback of this machine may still
    // find one, so only the missing-server path is forced here.
    DnsServers s;
    // Asks first what this machine would answer, so that the expected result and warning follow
    // from it.
    int found = getLocalDNSsettings(s);
    int r = configureLYR(ctx, 0);
    EXPECT_EQ(r, found ? 1 : 0);
    if (!found) {
        EXPECT_NE(err.text().find("Failed to obtain local DNS settings."), std::string::npos);
    }
    // Missing servers make the result 0 but do not stop the run: the customer identity is still
    // set.
    EXPECT_EQ(value("LYRCustomerId"), "c0ffee");
}

TEST_F(LiveLookup, IdentityFiles) {
    setResolverSource(twoServers);
    std::string machine = file("machine", "ab cd\n");
    // Named by the environment the machine file keeps its white space.
    setenv("LYR_MACHINE_ID_FILE", machine.c_str(), 1);
    file("customer.id", std::string(200, 'c'));
    // The second argument selects the names: with 1 the identities are stored as LYRHexIDMachine
    // and LYRHexIDCustomer, with 0 as LYRMachineId and LYRCustomerId.
    EXPECT_EQ(configureLYR(ctx, 1), 1);
    EXPECT_EQ(value("LYRHexIDMachine"), "ab cd\n");
    // Of the 200 characters in the file only the first 127 are kept.
    EXPECT_EQ(value("LYRHexIDCustomer"), std::string(127, 'c'));
    EXPECT_EQ(value("LYRServerList"), "67647049");
    unsetenv("LYR_MACHINE_ID_FILE");
    // Named by the option it loses it.
    ctx->options.machineIdFile = machine;
    EXPECT_EQ(configureLYR(ctx, 0), 1);
    EXPECT_EQ(value("LYRMachineId"), "abcd");
    // A named file with nothing in it ends the run.
    ctx->options.customerIdFile = file("empty", " \n");
    {
        Capture err(stderr);
        // The file holds only white space, which is stripped, so nothing is left. For a file named
        // by the option that is an error, -1, and not the milder 0.
        EXPECT_EQ(configureLYR(ctx, 0), -1);
        EXPECT_NE(err.text().find("Failed to read or invalid content read from file '" +
                                  ctx->options.customerIdFile + "'."),
                  std::string::npos);
    }
    // No customer identity anywhere: nothing after the servers is set.
    ctx->options.customerIdFile.clear();
    // With the option cleared, customer.id in the root would be used again, so it has to go as
    // well.
    unlink((root.path() + "/customer.id").c_str());
    EXPECT_EQ(configureLYR(ctx, 0), 0);
}

TEST(QuarantineList, Rules) {
    VeskInfo* ctx = initialiseVeskInfo();
    ASSERT_TRUE(ctx);
    // Each field may appear once, and uid and user are the same field. Modes are octal with or
    // without a leading zero, and bits above 0777 are refused, as in 4755. An unknown key or setid
    // value refuses the whole list.
    const std::pair<const char*, int> cases[] = {
        {"group=root", 0},
        {"uid=0,gid=0,mode=0400", 1},
        {"user=root,group=root,mode=400", 1},
        {"uid=0,mode=4755", 0},
        {"uid=0,uid=0", 0},
        {"uid=0,user=root", 0},
        {"uid=0,mode=0400,mode=0", 0},
        {"mode=", 0},
        {"setid=real", 1},
        {"setid=other", 0},
        {"colour=red", 0},
        {"uid=,mode=0644", 1},
        {"uid=abc", 1},
        {"mode=07777", 0},
        {"uid=4294967290", 0},
    };
    for (const auto& [list, accepted] : cases) {
        SCOPED_TRACE(list);
        // All cases share one quarantineOwner, so a uid accepted from an earlier list must not
        // count as a duplicate in the next.
        EXPECT_EQ(processQuarantineOption(ctx->options.quarantineOwner, list), accepted);
    }
    ASSERT_EQ(processQuarantineOption(ctx->options.quarantineOwner, "uid=0,gid=0,mode=0640"), 1);
    EXPECT_EQ(ctx->options.quarantineOwner.mode, 0640);
    // The valid uid comes before the bad mode, so the refusal is only found part way through the
    // list.
    EXPECT_EQ(processQuarantineOption(ctx->options.quarantineOwner, "uid=0,mode=4755"), 0);
    EXPECT_EQ(ctx->options.quarantineOwner.mode, 0640) << "a refused list changes nothing";
    destroyVeskInfo(ctx);
}

// Owner and mode change on the scanned descriptor's own file, whatever its name
// leads to by then (another file put in its place).
TEST(Quarantine, ActsOnTheScannedDescriptorNotTheName) {
    VeskInfo* ctx = initialiseVeskInfo();
    ASSERT_TRUE(ctx);
    ASSERT_EQ(processQuarantineOption(ctx->options.quarantineOwner, "setid=effective,mode=0400"),
              1);
    TempDir dir;
    std::string scanned = dir.path() + "/scanned.exe", other = dir.path() + "/other";
    for (const std::string& p : {scanned, other}) {
        int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
        // The mode given to open is reduced by the umask; chmod makes it exactly 0644, which the
        // check after the quarantine relies on.
        chmod(p.c_str(), 0644);
    }
    // Opened before the rename, the descriptor stays on the first file, which afterwards has no
    // name and can be reached only through it.
    int fd = open(scanned.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(rename(other.c_str(), scanned.c_str()), 0);
    EXPECT_EQ(zelmorQuarantineFile(ctx->options.quarantineOwner, fd), 1);
    struct stat now {};
    ASSERT_EQ(stat(scanned.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, 0644u) << "the file now at the name is not touched";
    ASSERT_EQ(fstat(fd, &now), 0);
    EXPECT_EQ(now.st_mode & 07777, 0400u);
    close(fd);
    EXPECT_EQ(zelmorQuarantineFile(ctx->options.quarantineOwner, -1), 0);
    destroyVeskInfo(ctx);
}

TEST(Summary, ElapsedTimes) {
    VeskInfo* ctx = initialiseVeskInfo();
    // Units start at the first one that is not zero, and every smaller one follows even if it is
    // zero: 3725 is 3600 + 2 * 60 + 5, and 60 gives "1 minute and 0 seconds".
    const std::pair<long, const char*> plain[] = {
        {3725, "1 hour, 2 minutes and 5 seconds"},
        {60, "1 minute and 0 seconds"},
        {1, "1 second"},
        {0, "0 seconds"},
        {7261, "2 hours, 1 minute and 1 second"},
        {3600, "1 hour, 0 minutes and 0 seconds"},
    };
    for (const auto& [t, text] : plain) EXPECT_EQ(elapsedText(ctx->options, t), text);
    ctx->options.machineReadableLog = 1;
    EXPECT_EQ(elapsedText(ctx->options, 3725), "1:02:05.");
    destroyVeskInfo(ctx);
}

TEST(Names, ExtraExtension) {
    EXPECT_EQ(addExtraExtensionToFilename("/a/b.exe", "infected"), "/a/b.exe.infected");
    // A trailing dot is reused and not doubled.
    EXPECT_EQ(addExtraExtensionToFilename("/a/b.", "infected"), "/a/b.infected");
    // Only the last path component counts, and the comparison is case-sensitive.
    EXPECT_EQ(doesFileHaveExtension("/a.infected/b", "infected"), 0);
    EXPECT_EQ(doesFileHaveExtension("/a/b.infected", "infected"), 1);
    EXPECT_EQ(doesFileHaveExtension("/a/b.INFECTED", "infected"), 0);
}

// The scanner's mode of the file functions against the quarantine store's.
TEST(WrapperMode, ScannerDifferences) {
    TempDir dir;
    std::string path = dir.path() + "/sparse";
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // 5 GiB and 7 bytes, more than 32 bits can hold; S64 makes the shift itself 64 bits wide. The
    // file is sparse and takes up hardly any disk space.
    const S64 big = (S64{5} << 30) + 7;
    ASSERT_EQ(ftruncate(fd, big), 0);
    DIR* d = opendir(dir.path().c_str());
    struct dirent entry {};
    struct dirent* got = nullptr;

    EXPECT_EQ(VENG_filelength(fd), -1);
    EXPECT_EQ(VENGi_lseek(fd, (off_t{1} << 32) + 5, SEEK_SET), (off_t{1} << 32) + 5);
    EXPECT_EQ(VENGi_readdir_r(d, &entry, &got), 0);

    VENG_SetWrapperMode(VENG_MODE_SCANNER);
    EXPECT_EQ(VENG_filelength(fd), big);
    // The low 32 bits of 2^32 + 5 are 5.
    EXPECT_EQ(VENGi_lseek(fd, (off_t{1} << 32) + 5, SEEK_SET), 5) << "the offset is cut to 32 bits";
    // 0xFFFFFFFF as a signed 32-bit number is -1, so the position is one byte before the end.
    EXPECT_EQ(VENGi_lseek(fd, 0xFFFFFFFF, SEEK_END), big - 1) << "and widened with its sign";
    EXPECT_EQ(VENGi_readdir_r(d, &entry, &got), EINVAL);
    // The mode outlives this test, so it is put back. Only EXPECT checks stand between the two
    // switches, so a failed one cannot skip this.
    VENG_SetWrapperMode(VENG_MODE_STORE);

    closedir(d);
    close(fd);
}

}  // namespace
