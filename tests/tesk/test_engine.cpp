// The engine through its framework interface: scanning, notify answers,
// disinfection, archives and their bounds, fatal results, accumulated threats.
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
