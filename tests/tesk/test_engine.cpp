// The engine through its framework interface: scanning, notify answers,
// disinfection, archives and their bounds, fatal results, accumulated threats.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "ArchiveWriter.h"
#include "EngineFixture.h"

using namespace tesk_test;

namespace {

const std::string kEvil = "EVIL-PATTERN-ONE";
const std::string kWorm = "WORM-PATTERN-TWO";

class Scanning : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        data.addSignatures(
            "main.vdl",
            {
                "sig Evil/One type=1 pattern=" + hex(kEvil) + " disinfectable removable",
                "sig Worm/Two type=1 pattern=" + hex(kWorm) + " removable cflags=0x8000",
                "sig Fatal/Sig type=1 pattern=" + hex("FATAL-MARKER") + " fatal=0x8004020A",
                "sig Locked/File type=1 pattern=" + hex("LOCKED-MARKER") + " error=0x80040212",
                "sig Mail/Box type=1 pattern=" + hex("MAILBOX-MARKER") + " class=218",
                "sig Stay/Put type=1 pattern=" + hex("STAY-MARKER"),
                "sig Ring/Bell type=1 pattern=" + hex("SIGNAL-MARKER") + " signal=15",
            });
        useData(data);
    }
    std::string file(const std::string& name, const std::string& bytes) {
        std::string p = work / name;
        writeFile(p, bytes);
        return p;
    }
    TempDir work;
    DataDir data{root / "vdl"};
};

TEST_F(Scanning, InfectedFileAnswersVirusFoundAndReportsOnce) {
    std::string p = file("a.bin", "head " + kEvil + " middle " + kEvil + " tail");
    IEnum* results = nullptr;
    EXPECT_EQ(static_cast<uint32_t>(scan(p, &results)), 0x00040203u);
    auto v = notify.only("virus");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].text, "Evil/One");
    EXPECT_EQ(v[0].location, p);
    EXPECT_EQ(v[0].value, 1);
    ASSERT_EQ(notify.only("file").size(), 1u);
    EXPECT_EQ(notify.only("file")[0].text, p);
    void* item = nullptr;
    U32 got = 0;
    ASSERT_EQ(results->lpVtbl->Next(results, 1, &item, &got), 0);
    EXPECT_EQ(got, 1u);
    static_cast<IVeskUnknown2*>(item)->lpVtbl->Release(item);
    results->lpVtbl->Release(results);
}

TEST_F(Scanning, CleanFileAnswersZero) {
    EXPECT_EQ(scan(file("clean.txt", "nothing to see")), 0);
    EXPECT_TRUE(notify.only("virus").empty());
}

TEST_F(Scanning, PatternAcrossReadChunksIsFound) {
    std::string bytes((1u << 20) - 5, 'x');
    bytes += kWorm;
    bytes += std::string(100, 'y');
    EXPECT_EQ(static_cast<uint32_t>(scan(file("big.bin", bytes))), 0x00040203u);
}

TEST_F(Scanning, StopThenDisinfectCutsThePatternOut) {
    std::string p = file("d.bin", "AAA" + kEvil + "BBB" + kEvil + "CCC");
    notify.virusAnswer = ZELMOR_TESK_NOTIFY_STOP;
    EXPECT_EQ(static_cast<uint32_t>(scan(p)), 0x00040203u);
    ASSERT_NE(notify.kept, nullptr);
    U32 can = 0;
    notify.kept->lpVtbl->IsDisinfectable(notify.kept, &can);
    EXPECT_EQ(can, 1u);
    EXPECT_EQ(engine->lpVtbl->Disinfect(engine, &ZELMOR_IID_VESKRESULTS, notify.kept), 0);
    EXPECT_EQ(readFile(p), "AAABBBCCC");
    notify.calls.clear();
    EXPECT_EQ(scan(p), 0);
}

TEST_F(Scanning, DisinfectDoesNotFollowALinkPutInThePlaceOfTheFile) {
    std::string p = file("e.bin", "x" + kEvil);
    std::string other = file("other.bin", "y" + kEvil);
    notify.virusAnswer = ZELMOR_TESK_NOTIFY_STOP;
    scan(p);
    ASSERT_NE(notify.kept, nullptr);
    ASSERT_EQ(unlink(p.c_str()), 0);
    ASSERT_EQ(symlink(other.c_str(), p.c_str()), 0);
    EXPECT_LT(engine->lpVtbl->Disinfect(engine, &ZELMOR_IID_VESKRESULTS, notify.kept), 0);
    EXPECT_EQ(readFile(other), "y" + kEvil);
}

TEST_F(Scanning, FatalSignatureEndsTheScanWithItsCode) {
    EXPECT_EQ(static_cast<uint32_t>(scan(file("f.bin", "FATAL-MARKER"))), 0x8004020Au);
}

TEST_F(Scanning, ErrorSignatureIsReportedAsAnErrorNotADetection) {
    std::string p = file("g.bin", "LOCKED-MARKER");
    EXPECT_EQ(scan(p), 0);
    auto e = notify.only("error");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(static_cast<uint32_t>(e[0].value), 0x80040212u);
    EXPECT_EQ(e[0].location, p);
    EXPECT_TRUE(notify.only("virus").empty());
}

TEST_F(Scanning, MailboxClassComesBeforeTheDetection) {
    scan(file("m.bin", "MAILBOX-MARKER"));
    ASSERT_GE(notify.calls.size(), 3u);
    EXPECT_EQ(notify.calls[1].kind, "class");
    EXPECT_EQ(notify.calls[1].value, 218);
    EXPECT_EQ(notify.calls[2].kind, "virus");
}

volatile sig_atomic_t gSignalled = 0;

TEST_F(Scanning, SignalIsRaisedAfterTheReport) {
    gSignalled = 0;
    struct sigaction sa {
    }, old{};
    sa.sa_handler = [](int) { gSignalled = 1; };
    sigaction(SIGTERM, &sa, &old);
    scan(file("s.bin", "SIGNAL-MARKER"));
    sigaction(SIGTERM, &old, nullptr);
    EXPECT_EQ(gSignalled, 1);
    EXPECT_EQ(notify.only("virus").size(), 1u);
}

TEST_F(Scanning, SkippedArchiveMemberIsNotRead) {
    ASSERT_EQ(set("ZipDecompression", 3, "1"), 0);
    std::string z = work / "two.zip";
    ASSERT_TRUE(writeArchive(z, "zip", {{"a.txt", kEvil}, {"dir/b.txt", kWorm}}));
    notify.fileAnswers[z + "/a.txt"] = ZELMOR_TESK_NOTIFY_SKIP;
    EXPECT_EQ(static_cast<uint32_t>(scan(z)), 0x00040203u);
    auto files = notify.only("file");
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[1].text, z + "/a.txt");
    EXPECT_EQ(files[2].text, z + "/dir/b.txt");
    auto v = notify.only("virus");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].text, "Worm/Two");
    EXPECT_EQ(v[0].location, z + "/dir/b.txt");
}

TEST_F(Scanning, ArchiveIsOnlyOpenedWhenItsOptionIsOn) {
    std::string z = work / "one.zip";
    ASSERT_TRUE(writeArchive(z, "zip", {{"a.txt", kEvil}}));
    EXPECT_EQ(scan(z), 0);
    EXPECT_EQ(notify.only("file").size(), 1u);
}

// Each write between two scans, to one option or to its group, is seen by the next scan.
TEST_F(Scanning, ArchiveOptionChangedBetweenScansIsSeenByTheNext) {
    std::string z = work / "one.zip";
    ASSERT_TRUE(writeArchive(z, "zip", {{"a.txt", kEvil}}));
    const struct {
        const char* name;
        U32 type;
        const char* value;
        size_t files;
    } steps[] = {
        {"ZipDecompression", 3, "0", 1}, {"Archives", 9, "1", 2},         {"Archives", 9, "0", 1},
        {"ZipDecompression", 3, "1", 2}, {"ZipDecompression", 3, "0", 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.name) + "=" + s.value);
        ASSERT_EQ(set(s.name, s.type, s.value), 0);
        notify.calls.clear();
        scan(z);
        EXPECT_EQ(notify.only("file").size(), s.files);
    }
}

TEST_F(Scanning, ArchiveOverTheSizeBoundIsAbortedAsABomb) {
    ASSERT_EQ(set("ZipDecompression", 3, "1"), 0);
    ASSERT_EQ(set("EnableAutoStop", 3, "1"), 0);
    std::string z = work / "bomb.zip";
    ASSERT_TRUE(
        writeArchive(z, "zip", {{"zeros", std::string(20u << 20, '\0')}, {"late.txt", kEvil}}));
    EXPECT_EQ(scan(z), 0);
    auto e = notify.only("error");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(static_cast<uint32_t>(e[0].value), 0x80040231u);
    EXPECT_EQ(e[0].location, z);
    EXPECT_TRUE(notify.only("virus").empty());
}

TEST_F(Scanning, NestingBeyondTheDepthIsReported) {
    ASSERT_EQ(set("ZipDecompression", 3, "1"), 0);
    ASSERT_EQ(set("MaxRecursionDepth", 2, "1"), 0);
    std::string inner = work / "inner.zip", outer = work / "outer.zip";
    ASSERT_TRUE(writeArchive(inner, "zip", {{"x.txt", kEvil}}));
    ASSERT_TRUE(writeArchive(outer, "zip", {{"inner.zip", readFile(inner)}}));
    scan(outer);
    auto e = notify.only("error");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(static_cast<uint32_t>(e[0].value), 0x80040237u);
    EXPECT_EQ(e[0].location, outer + "/inner.zip");
    ASSERT_EQ(set("MaxRecursionDepth", 2, "2"), 0);
    notify.calls.clear();
    EXPECT_EQ(static_cast<uint32_t>(scan(outer)), 0x00040203u);
    EXPECT_EQ(notify.only("virus").at(0).location, outer + "/inner.zip/x.txt");
}

// With the tar reader on beside gzip, every inflated layer is still scanned as
// data: zeros that read as an empty tar, or bytes after a tar's end, hide nothing.
TEST_F(Scanning, LayerInsideGzipIsScannedWhateverTheTarReaderMakesOfIt) {
    std::string tar = work / "inner.tar";
    ASSERT_TRUE(writeArchive(tar, "tar", {{"a.txt", "clean"}}));
    std::string tarred = readFile(tar);
    ASSERT_TRUE(writeArchive(tar, "tar", {{"a.txt", kEvil}}));
    const struct {
        const char* name;
        std::string layer;
        std::string location;  // under the gzip file
    } cases[] = {
        {"zeros then a pattern", std::string(1024, '\0') + kEvil, "/data"},
        {"a tar then a pattern", tarred + kEvil, "/data"},
        {"a tar holding the pattern", readFile(tar), "/data/a.txt"},
    };
    for (const char* opts : {"gzip", "gzip+tar"}) {
        ASSERT_EQ(set("GZipDecompression", 3, "1"), 0);
        ASSERT_EQ(set("TarDecompression", 3, std::string(opts) == "gzip" ? "0" : "1"), 0);
        for (const auto& c : cases) {
            if (std::string(opts) == "gzip" && c.location != "/data") continue;
            SCOPED_TRACE(std::string(opts) + ": " + c.name);
            std::string gz = work / "f.gz";
            ASSERT_TRUE(writeGzip(gz, c.layer));
            notify.calls.clear();
            EXPECT_EQ(static_cast<uint32_t>(scan(gz)), 0x00040203u);
            // A tar's stored member is also seen in the layer's own bytes.
            std::vector<std::string> where;
            for (auto& r : notify.only("virus")) where.push_back(r.location);
            EXPECT_NE(std::find(where.begin(), where.end(), gz + c.location), where.end());
        }
    }
}

TEST_F(Scanning, AccumulatedThreatsAreRemovedWithTheirComponentStates) {
    ASSERT_EQ(set("ThreatAccumulation", 3, "1"), 0);
    std::string a = file("t1.bin", kWorm), b = file("t2.bin", "x" + kWorm),
                c = file("t3.bin", "STAY-MARKER");
    scan(a);
    scan(b);
    scan(c);
    IEnum* threats = nullptr;
    ASSERT_EQ(engine->lpVtbl->GetThreatEnumerator(engine, &ZELMOR_IID_ENUM_TESKTHREAT,
                                                  reinterpret_cast<void**>(&threats)),
              0);
    std::map<std::string, ITeskThreat*> byName;
    void* item = nullptr;
    U32 got = 0;
    while (threats->lpVtbl->Next(threats, 1, &item, &got) == 0 && got == 1) {
        auto* t = static_cast<ITeskThreat*>(item);
        byName[textOf(
            [&](U32 s, TCHAR* buf, U32* n) { return t->lpVtbl->GetName(t, s, buf, n); })] = t;
    }
    threats->lpVtbl->Release(threats);
    ASSERT_EQ(byName.size(), 2u);

    ITeskThreat* worm = byName["Worm/Two"];
    U32 failed = 9;
    ASSERT_EQ(worm->lpVtbl->Remove(worm, &failed), 0);
    EXPECT_EQ(failed, 0u);
    EXPECT_NE(access(a.c_str(), F_OK), 0);
    EXPECT_NE(access(b.c_str(), F_OK), 0);
    IEnum* comps = nullptr;
    ASSERT_EQ(worm->lpVtbl->GetComponentEnumerator(worm, &ZELMOR_IID_ENUM_VESKRESULTS2,
                                                   reinterpret_cast<void**>(&comps)),
              0);
    int n = 0;
    while (comps->lpVtbl->Next(comps, 1, &item, &got) == 0 && got == 1) {
        auto* cp = static_cast<ITeskComponent*>(item);
        U32 state = 9, flags = 0;
        cp->lpVtbl->GetState(cp, &state);
        cp->lpVtbl->GetFlags(cp, &flags);
        EXPECT_EQ(state, 0u);
        EXPECT_EQ(flags & ZELMOR_COMPONENT_FLAG_REBOOT, ZELMOR_COMPONENT_FLAG_REBOOT);
        cp->lpVtbl->Release(cp);
        ++n;
    }
    comps->lpVtbl->Release(comps);
    EXPECT_EQ(n, 2);

    ITeskThreat* stay = byName["Stay/Put"];
    U32 removable = 1;
    stay->lpVtbl->IsRemovable(stay, &removable);
    EXPECT_EQ(removable, 0u);
    ASSERT_EQ(stay->lpVtbl->Remove(stay, &failed), 0);
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(access(c.c_str(), F_OK), 0);
    for (auto& [k, t] : byName) t->lpVtbl->Release(t);

    engine->lpVtbl->ClearThreats(engine);
    ASSERT_EQ(engine->lpVtbl->GetThreatEnumerator(engine, &ZELMOR_IID_ENUM_TESKTHREAT,
                                                  reinterpret_cast<void**>(&threats)),
              0);
    EXPECT_NE(threats->lpVtbl->Next(threats, 1, &item, &got), 0);
    threats->lpVtbl->Release(threats);
}

TEST_F(Scanning, RemovalLeavesAFileThatReplacedTheScannedOne) {
    ASSERT_EQ(set("ThreatAccumulation", 3, "1"), 0);
    std::string a = file("r.bin", kWorm);
    scan(a);
    // The scanned file stays alive elsewhere, so the new one cannot reuse its inode.
    ASSERT_EQ(rename(a.c_str(), (a + ".old").c_str()), 0);
    writeFile(a, "a new file under the old name");
    IEnum* threats = nullptr;
    engine->lpVtbl->GetThreatEnumerator(engine, &ZELMOR_IID_ENUM_TESKTHREAT,
                                        reinterpret_cast<void**>(&threats));
    void* item = nullptr;
    U32 got = 0;
    ASSERT_EQ(threats->lpVtbl->Next(threats, 1, &item, &got), 0);
    auto* t = static_cast<ITeskThreat*>(item);
    U32 failed = 0;
    t->lpVtbl->Remove(t, &failed);
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(readFile(a), "a new file under the old name");
    t->lpVtbl->Release(t);
    threats->lpVtbl->Release(threats);
}

}  // namespace

namespace {

// The descriptor entry: the host's open file is read, its held folder is where
// disinfection and removal act, and the path the host names is only told back.
class DescriptorScanning : public Scanning {
  protected:
    void SetUp() override {
        Scanning::SetUp();
        ASSERT_EQ(engine->lpVtbl->QueryInterface(engine, &ZELMOR_IID_TESK_DESCRIPTOR_SCAN,
                                                 reinterpret_cast<void**>(&ds)),
                  0);
    }
    void TearDown() override {
        if (ds) ds->lpVtbl->Release(ds);
        for (int fd : fds) close(fd);
        Scanning::TearDown();
    }
    int keep(int fd) {
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }
    // `name` in folder `dir`, opened as a careful host opens it, scanned with the
    // folder held only for the call; told to the engine as "shown/<name>".
    HRESULT scanAt(const std::string& dir, const std::string& name, bool withFolder = true) {
        int folder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        HRESULT r = ds->lpVtbl->ScanDescriptor(ds, fd, withFolder ? folder : -1, name.c_str(),
                                               ("shown/" + name).c_str(),
                                               &ZELMOR_IID_ENUM_VESKRESULTS, nullptr);
        close(fd);
        close(folder);
        return r;
    }
    // The folder "d" with `name` in it, and beside it "other", root's, with a file
    // of the same name and bytes; then "d" moved away and replaced by a link to
    // "other", as a user swaps folders while root acts.
    struct Swap {
        std::string dir, moved, other;
    };
    Swap plant(const std::string& name, const std::string& bytes) {
        Swap s{work / "d", work / "d.moved", work / "other"};
        mkdir(s.dir.c_str(), 0755);
        mkdir(s.other.c_str(), 0755);
        writeFile(s.dir + "/" + name, bytes);
        writeFile(s.other + "/" + name, bytes);
        return s;
    }
    static void swap(const Swap& s) {
        ASSERT_EQ(rename(s.dir.c_str(), s.moved.c_str()), 0);
        ASSERT_EQ(symlink(s.other.c_str(), s.dir.c_str()), 0);
    }
    ITeskDescriptorScan* ds = nullptr;
    std::vector<int> fds;
};

TEST_F(DescriptorScanning, ReadsTheOpenFileAndTellsTheHostsName) {
    std::string dir = work / "r";
    mkdir(dir.c_str(), 0755);
    writeFile(dir + "/a.bin", "x" + kEvil);
    int folder = keep(open(dir.c_str(), O_RDONLY | O_DIRECTORY));
    int fd = keep(openat(folder, "a.bin", O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    // The name now leads to a clean file: what was opened is what is read.
    ASSERT_EQ(unlinkat(folder, "a.bin", 0), 0);
    writeFile(dir + "/a.bin", "clean");
    EXPECT_EQ(static_cast<uint32_t>(ds->lpVtbl->ScanDescriptor(
                  ds, fd, folder, "a.bin", "/seen/a.bin", &ZELMOR_IID_ENUM_VESKRESULTS, nullptr)),
              0x00040203u);
    ASSERT_GE(notify.calls.size(), 2u);
    EXPECT_EQ(notify.calls[0].kind, "file");
    EXPECT_EQ(notify.calls[0].text, "/seen/a.bin");
    EXPECT_EQ(notify.calls[1].kind, "virus");
    EXPECT_EQ(notify.calls[1].location, "/seen/a.bin");
}

TEST_F(DescriptorScanning, WhatIsNotARegularFileIsRefusedUnread) {
    std::string fifo = work / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* what;
        std::string path;
    } cases[] = {{"fifo", fifo}, {"folder", work.path()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        notify.calls.clear();
        int fd = keep(open(c.path.c_str(), O_RDONLY | O_NONBLOCK));
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ds->lpVtbl->ScanDescriptor(ds, fd, -1, nullptr, "shown",
                                             &ZELMOR_IID_ENUM_VESKRESULTS, nullptr),
                  ZELMOR_TESK_E_COULD_NOT_OPEN);
        ASSERT_EQ(notify.calls.size(), 2u);
        EXPECT_EQ(notify.calls[1].kind, "error");
    }
}

TEST_F(DescriptorScanning, DisinfectionActsInTheHeldFolderWhateverThePathLeadsTo) {
    Swap s = plant("f.bin", "AAA" + kEvil + "BBB");
    notify.virusAnswer = ZELMOR_TESK_NOTIFY_STOP;
    ASSERT_EQ(static_cast<uint32_t>(scanAt(s.dir, "f.bin")), 0x00040203u);
    ASSERT_NE(notify.kept, nullptr);
    swap(s);
    EXPECT_EQ(engine->lpVtbl->Disinfect(engine, &ZELMOR_IID_VESKRESULTS, notify.kept), 0);
    EXPECT_EQ(readFile(s.moved + "/f.bin"), "AAABBB");
    EXPECT_EQ(readFile(s.other + "/f.bin"), "AAA" + kEvil + "BBB");
}

TEST_F(DescriptorScanning, DisinfectionRefusesALinkOrAnotherFileUnderTheName) {
    for (bool link : {true, false}) {
        SCOPED_TRACE(link ? "link" : "other file");
        std::string dir = work / (link ? "l" : "o");
        mkdir(dir.c_str(), 0755);
        std::string f = dir + "/f.bin", target = link ? work / "t.bin" : f;
        writeFile(f, "x" + kEvil);
        notify.virusAnswer = ZELMOR_TESK_NOTIFY_STOP;
        scanAt(dir, "f.bin");
        ASSERT_NE(notify.kept, nullptr);
        ASSERT_EQ(rename(f.c_str(), (f + ".old").c_str()), 0);
        // The scanned file stays alive beside, so the new one cannot reuse its inode.
        writeFile(target, "y" + kEvil);
        if (link) {
            ASSERT_EQ(symlink(target.c_str(), f.c_str()), 0);
        }
        EXPECT_LT(engine->lpVtbl->Disinfect(engine, &ZELMOR_IID_VESKRESULTS, notify.kept), 0);
        EXPECT_EQ(readFile(target), "y" + kEvil);
        EXPECT_EQ(readFile(f + ".old"), "x" + kEvil);
    }
}

TEST_F(DescriptorScanning, ThreatRemovalActsInTheHeldFolderWhateverThePathLeadsTo) {
    ASSERT_EQ(set("ThreatAccumulation", 3, "1"), 0);
    Swap s = plant("w.bin", kWorm);
    std::string unplaced = file("n.bin", "n" + kWorm);
    scanAt(s.dir, "w.bin");
    scanAt(work.path(), "n.bin", false);  // read, never to be changed
    swap(s);
    IEnum* threats = nullptr;
    ASSERT_EQ(engine->lpVtbl->GetThreatEnumerator(engine, &ZELMOR_IID_ENUM_TESKTHREAT,
                                                  reinterpret_cast<void**>(&threats)),
              0);
    void* item = nullptr;
    U32 got = 0;
    ASSERT_EQ(threats->lpVtbl->Next(threats, 1, &item, &got), 0);
    auto* t = static_cast<ITeskThreat*>(item);
    U32 failed = 0;
    ASSERT_EQ(t->lpVtbl->Remove(t, &failed), 0);
    EXPECT_EQ(failed, 1u);  // the one scanned without its folder
    EXPECT_NE(access((s.moved + "/w.bin").c_str(), F_OK), 0);
    EXPECT_EQ(readFile(s.other + "/w.bin"), kWorm);
    EXPECT_EQ(readFile(unplaced), "n" + kWorm);
    t->lpVtbl->Release(t);
    threats->lpVtbl->Release(threats);
}

}  // namespace
