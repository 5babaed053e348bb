// The engine's configuration answers, its data directory in every state the
// start-up checks, the integrity report, the data-file records, the container
// records and the start-up answers.
#include <unistd.h>

#include "EngineFixture.h"
#include "platform/Find.h"
#include "tesk/Config.h"

using namespace tesk_test;

namespace {

using Config = EngineTest;

// Config and Data are both aliases of EngineTest, so the suites differ in name, not in fixture.
// All rows go to one engine in table order, so an earlier row's setting is still in force when a
// later one runs.
TEST_F(Config, AnswersForTheNamesTheScannerUses) {
    struct Row {
        const char* name;
        // The type code passed with the name. It has to agree with the option's own type:
        // MaxRecursionDepth takes "5" as type 2 but refuses the same "5" as type 3 with
        // 0x8004020D.
        U32 type;
        const char* value;
        // Kept unsigned so that codes can be written in hex. Zero is plain success, a code with
        // the top bit set is a failure, and one such as 0x00040224 for ArjDecompression "1" is a
        // success that still says something, while "0" for the same option gives plain zero. An
        // unknown name gets 0x8004020C, and a value that does not suit an option of the right type
        // gets 0x80070057, as "70000" and "yes" show.
        uint32_t answer;
    } rows[] = {
        {"StorageReport", 3, "1", 0},
        {"NamespaceSupport", 3, "3", 0},
        {"EnableAutoStop", 3, "1", 0},
        {"BehaviourMalware", 3, "1", 0},
        {"TeskStandAlone", 3, "1", 0},
        {"ThreatAccumulation", 3, "1", 0},
        {"DetectSecondaries", 3, "0", 0},
        {"PuaDetection", 3, "1", 0},
        {"MaxRecursionDepth", 2, "5", 0},
        {"MaxRecursionDepth", 3, "5", 0x8004020D},
        {"MaxRecursionDepth", 2, "70000", 0x80070057},
        {"LYRServerList", 10, "67647049", 0},
        {"Archives", 9, "1", 0},
        {"NoSuchGroup", 9, "1", 0x8004020C},
        {"ProductCLI", 3, "1", 0},
        {"ArjDecompression", 3, "1", 0x00040224},
        {"ArjDecompression", 3, "0", 0},
        {"CmzDecompression", 3, "1", 0},
        {"NoSuchOption", 3, "1", 0x8004020C},
        {"IdeDir", 3, "1", 0x8004020D},
        {"FullVesk", 3, "yes", 0x80070057},
    };
    // HRESULT is signed, so failures are negative numbers. The cast lets them compare equal to the
    // hex constants in the table.
    for (const Row& r : rows)
        EXPECT_EQ(static_cast<uint32_t>(set(r.name, r.type, r.value)), r.answer)
            << r.name << " " << r.value;
}

TEST_F(Config, ReadsUseTheSizeProbe) {
    U32 need = 0;
    // A size of zero with a null buffer asks for the length and still succeeds. The answer counts
    // the terminator: a one-digit value needs 2.
    ASSERT_EQ(engine->lpVtbl->GetConfigValue(engine, "LYRDetectionLookups", 3, 0, nullptr, &need),
              0);
    EXPECT_EQ(need, 2u);
    char small[1];
    // One byte has room for the terminator but not for the digit before it, so the read must fail
    // and not hand back a cut value.
    EXPECT_EQ(static_cast<uint32_t>(
                  engine->lpVtbl->GetConfigValue(engine, "FullVesk", 3, 1, small, &need)),
              0x80040216u);
    ASSERT_EQ(set("FullVesk", 3, "1"), 0);
    char buf[12];
    // The needed-size pointer may be null when the caller already has a big enough buffer.
    ASSERT_EQ(engine->lpVtbl->GetConfigValue(engine, "FullVesk", 3, sizeof buf, buf, nullptr), 0);
    EXPECT_STREQ(buf, "1");
    // Reading an unknown name gives the same code as setting one does in
    // AnswersForTheNamesTheScannerUses.
    EXPECT_EQ(static_cast<uint32_t>(
                  engine->lpVtbl->GetConfigValue(engine, "Nope", 3, sizeof buf, buf, nullptr)),
              0x8004020Cu);
}

TEST_F(Config, EnumeratorListsEveryEntryWithItsType) {
    IEnum* e = nullptr;
    ASSERT_EQ(engine->lpVtbl->GetConfigEnumerator(engine, &ZELMOR_IID_ENUM_ENGINECONFIG,
                                                  reinterpret_cast<void**>(&e)),
              0);
    void* item = nullptr;
    U32 got = 0;
    int count = 0;
    bool sawDepth = false;
    // Takes one entry at a time and stops on any answer but 0 or when no entry was delivered. Each
    // entry arrives with a reference that the loop has to release.
    while (e->lpVtbl->Next(e, 1, &item, &got) == 0 && got == 1) {
        auto* c = static_cast<IEngineConfig*>(item);
        std::string name =
            textOf([&](U32 s, TCHAR* b, U32* n) { return c->lpVtbl->GetName(c, s, b, n); });
        U32 type = 0;
        c->lpVtbl->GetType(c, &type);
        // Type 2 is the type the setter accepts for this option, so the enumerator and the setter
        // have to agree on it.
        if (name == "MaxRecursionDepth") sawDepth = type == 2;
        char buf[100];
        // Feeds the enumerated name and type straight back into GetConfigValue. An entry listed
        // with a type that the reader refuses fails here, and its name is printed.
        EXPECT_EQ(
            engine->lpVtbl->GetConfigValue(engine, name.c_str(), type, sizeof buf, buf, nullptr), 0)
            << name;
        c->lpVtbl->Release(c);
        ++count;
    }
    e->lpVtbl->Release(e);
    EXPECT_TRUE(sawDepth);
    // Compares with the engine's own table instead of a fixed number, so adding an option there
    // does not break this test, but an entry left out of the enumeration does.
    EXPECT_EQ(static_cast<size_t>(count), tesk::configTable().size());
}

using Data = EngineTest;

// The first check fails although a good directory already exists, because the engine has not been
// pointed at it. The second check has to succeed on the same engine, so the earlier failure must
// not be remembered once useData changes the directory.
TEST_F(Data, LoadsOnlyWhenFirstNeededFromTheDirectorySetAfterInitialising) {
    // The default directory is empty: initialising still succeeds.
    DataDir d(root / "elsewhere");
    d.addSignatures("main.vdl", {"sig A type=1 pattern=414141"});
    d.writeManifest();
    EXPECT_EQ(static_cast<uint32_t>(engine->lpVtbl->CheckVirusData(engine)), 0x80040220u);
    useData(d);
    EXPECT_EQ(engine->lpVtbl->CheckVirusData(engine), 0);
    U32 count = 0;
    // Outputs the caller does not want may be null. The count is 1 because main.vdl holds a single
    // signature.
    EXPECT_EQ(engine->lpVtbl->GetVersionInfo(engine, nullptr, nullptr, 0, nullptr, &count, nullptr,
                                             nullptr, nullptr),
              0);
    EXPECT_EQ(count, 1u);
}

struct StateCase {
    // Selects the directory in buildCase by exact text and labels a failure. A name that buildCase
    // does not test for, such as "complete", gets the two good files and a matching manifest, so a
    // new case needs its branch there as well.
    const char* what;
    bool allowPartial;
    bool integrity;
    uint32_t answer;
};

// Joins the engine fixture to the parameter interface, so that a TEST_P body can use both engine
// and GetParam.
class DataStates : public EngineTest, public ::testing::WithParamInterface<StateCase> {};

// Builds the directory for a case name.
void buildCase(DataDir& d, const std::string& what) {
    if (what == "no signature file") return;
    // Three files that each yield no signature for a different reason: a line that does not parse,
    // a format version other than 1, and a file with no signature lines.
    if (what == "nothing loadable") {
        d.addSignatures("bad.ide", {"not a signature line"});
        d.addSignatures("new.ide", {"sig D type=1 pattern=444444"}, "ZSIG 2 2026-01-01");
        d.addSignatures("empty.upd", {});
        return;
    }
    d.addSignatures("main.vdl", {"sig A type=1 pattern=414141"});
    d.addSignatures("extra.ide", {"sig B type=1 pattern=424242"});
    // Well formed and loadable, but with a date far in the past, so the answer is the success code
    // 0x0004021E and not an error.
    if (what == "old")
        d.addSignatures("old.ide", {"sig C type=1 pattern=434343"}, "ZSIG 1 2001-01-01");
    if (what == "invalid version")
        d.addSignatures("new.ide", {"sig D type=1 pattern=444444"}, "ZSIG 2 2026-01-01");
    // This case and the next return before writeManifest, so that the hand-written text is the
    // manifest the engine meets.
    if (what == "bad manifest") {
        writeFile(d / "manifest.zmf", "NOT A MANIFEST\n");
        return;
    }
    if (what == "manifest version") {
        writeFile(d / "manifest.zmf", "ZMANIFEST 2\n");
        return;
    }
    // Added before the manifest is written, so the manifest describes the bad file correctly. With
    // integrity checking on, the answer is therefore still the load failure 0x8004022D and not the
    // mismatch 0x8004022F.
    if (what == "corrupt") d.addSignatures("bad.ide", {"not a signature line"});
    // The manifest records the directory as it stands now. The steps below must come after it,
    // since they work by making the directory differ from what it lists.
    d.writeManifest();
    if (what == "part missing") unlink((d / "extra.ide").c_str());
    // The replacement is a valid file with a shorter pattern, 4242 in place of 424242. It loads
    // without trouble, so only the integrity check can tell, and with that check off the answer is
    // 0.
    if (what == "mismatch")
        writeFile(d / "extra.ide", "ZSIG 1 " + DataDir::today() + "\nsig B type=1 pattern=4242\n");
    // Also a valid file, so it matters only when integrity checking is on.
    if (what == "unlisted") d.addSignatures("stray.upd", {"sig E type=1 pattern=454545"});
}

TEST_P(DataStates, CheckAnswers) {
    const StateCase& c = GetParam();
    DataDir d(root / "vdl");
    buildCase(d, c.what);
    useData(d);
    // Both options are set in every case, also when off, so the answers do not depend on the
    // engine's defaults. They must be in place before CheckVirusData.
    ASSERT_EQ(set("AllowPartialVirusData", 3, c.allowPartial ? "1" : "0"), 0);
    ASSERT_EQ(set("VirusDataIntegrityChecking", 3, c.integrity ? "1" : "0"), 0);
    EXPECT_EQ(static_cast<uint32_t>(engine->lpVtbl->CheckVirusData(engine)), c.answer) << c.what;
}

// Several directories appear more than once with different options. Allowing partial data turns
// the failure 0x8004022D into the success code 0x0004022E, and 0x8004022F into 0x00040230.
INSTANTIATE_TEST_SUITE_P(Engine, DataStates,
                         ::testing::Values(StateCase{"complete", false, true, 0},
                                           StateCase{"part missing", false, false, 0x8004022D},
                                           StateCase{"part missing", true, false, 0x0004022E},
                                           StateCase{"corrupt", false, false, 0x8004022D},
                                           StateCase{"corrupt", true, false, 0x0004022E},
                                           StateCase{"corrupt", false, true, 0x8004022D},
                                           StateCase{"mismatch", false, true, 0x8004022F},
                                           StateCase{"mismatch", true, true, 0x00040230},
                                           StateCase{"mismatch", false, false, 0},
                                           StateCase{"old", false, false, 0x0004021E},
                                           StateCase{"invalid version", false, false, 0},
                                           StateCase{"bad manifest", false, true, 0x80040246},
                                           StateCase{"manifest version", false, true, 0x80040247},
                                           StateCase{"unlisted", false, true, 0x80040245},
                                           StateCase{"unlisted", false, false, 0},
                                           // No signature at all would scan every file
                                           // clean: missing data, even when allowed.
                                           StateCase{"no signature file", false, false, 0x80040220},
                                           StateCase{"no signature file", true, false, 0x80040220},
                                           StateCase{"nothing loadable", false, false, 0x80040220},
                                           StateCase{"nothing loadable", true, false, 0x80040220}));

TEST_F(Data, UnusableDataStillListsItsFiles) {
    DataDir d(root / "vdl");
    d.addSignatures("bad.ide", {"not a signature line"});
    useData(d);
    IEnum* e = nullptr;
    // Starts at a value that cannot be right, so the zero expected below shows that the engine
    // wrote it.
    U32 count = 7;
    // The code is non-zero but has its top bit clear, so it counts as success, and the enumerator
    // is handed over even though no signature was loaded.
    EXPECT_EQ(static_cast<uint32_t>(engine->lpVtbl->GetVersionInfo(
                  engine, nullptr, nullptr, 0, nullptr, &count, nullptr,
                  &ZELMOR_IID_ENUM_IDEDETAILS, reinterpret_cast<void**>(&e))),
              0x0004021Du);
    EXPECT_EQ(count, 0u);
    ASSERT_NE(e, nullptr);
    std::map<std::string, U32> states;
    void* item = nullptr;
    U32 got = 0;
    while (e->lpVtbl->Next(e, 1, &item, &got) == 0 && got == 1) {
        auto* f = static_cast<IIdeDetails*>(item);
        U32 state = 9;
        f->lpVtbl->GetState(f, &state);
        states[textOf([&](U32 s, TCHAR* b, U32* n) { return f->lpVtbl->GetName(f, s, b, n); })] =
            state;
        f->lpVtbl->Release(f);
    }
    e->lpVtbl->Release(e);
    // Comparing the whole map also catches extra records. The names are full paths, and the
    // container zmext.dat is listed beside the signature files.
    EXPECT_EQ(states, (std::map<std::string, U32>{{d / "zmext.dat", ZELMOR_IDE_VDL_SUCCESS},
                                                  {d / "bad.ide", ZELMOR_IDE_VDL_FAILED}}));
}

TEST_F(Data, DataFileRecordsCarryNameStateDateAndType) {
    DataDir d(root / "vdl");
    // The header date is what GetDate must return, checked below as 2026, 11 and 30.
    d.addSignatures("a.ide", {"sig A type=1 pattern=414141"}, "ZSIG 1 2026-11-30");
    d.addSignatures("b.ide", {"sig B type=1 pattern=424242"}, "ZSIG 1 2002-02-02");
    d.addSignatures("c.upd", {"garbage"});
    d.addSignatures("d.vdl", {"sig D type=1 pattern=444444"}, "ZSIG 7 2026-01-01");
    useData(d);
    // c.upd cannot be loaded: the records are only listed while that is allowed.
    ASSERT_EQ(set("AllowPartialVirusData", 3, "1"), 0);
    IEnum* e = nullptr;
    // Any success code will do here: with an old file and an unloadable one in the directory, the
    // answer need not be plain zero.
    ASSERT_GE(
        engine->lpVtbl->GetVersionInfo(engine, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                                       &ZELMOR_IID_ENUM_IDEDETAILS, reinterpret_cast<void**>(&e)),
        0);
    std::map<std::string, std::pair<U32, S32>> seen;
    void* item = nullptr;
    U32 got = 0;
    SYSTEMTIME aDate{};
    while (e->lpVtbl->Next(e, 1, &item, &got) == 0 && got == 1) {
        auto* f = static_cast<IIdeDetails*>(item);
        std::string name =
            textOf([&](U32 s, TCHAR* b, U32* n) { return f->lpVtbl->GetName(f, s, b, n); });
        // Nine is neither a state nor a type expected below, so a getter that leaves its output
        // untouched is noticed.
        U32 state = 9;
        S32 type = 9;
        f->lpVtbl->GetState(f, &state);
        f->lpVtbl->GetType(f, &type);
        if (name == d / "a.ide") f->lpVtbl->GetDate(f, &aDate);
        seen[name] = {state, type};
        f->lpVtbl->Release(f);
    }
    e->lpVtbl->Release(e);
    using P = std::pair<U32, S32>;
    EXPECT_EQ(seen[d / "zmext.dat"], P(0, 3));  // the container: a full path, type 3
    // The pairs are state, then type. The type follows the extension: 0 for .ide, 1 for .upd, 2
    // for .vdl. The state is 0 for a loaded file, 1 for one that does not parse (c.upd), 2 for one
    // with an old date (b.ide) and 3 for another format version (d.vdl).
    EXPECT_EQ(seen[d / "a.ide"], P(0, 0));
    EXPECT_EQ(seen[d / "b.ide"], P(2, 0));
    EXPECT_EQ(seen[d / "c.upd"], P(1, 1));
    EXPECT_EQ(seen[d / "d.vdl"], P(3, 2));
    EXPECT_EQ(aDate.wYear, 2026);
    EXPECT_EQ(aDate.wMonth, 11);
    EXPECT_EQ(aDate.wDay, 30);
}

TEST_F(Data, IntegrityEntriesHaveStatesAndDigests) {
    DataDir d(root / "vdl");
    d.addSignatures("good.ide", {"sig A type=1 pattern=414141"});
    d.addSignatures("bad.ide", {"sig B type=1 pattern=424242"});
    d.addSignatures("gone.ide", {"sig C type=1 pattern=434343"});
    // Everything after this line departs from the manifest on purpose: bad.ide is rewritten,
    // gone.ide removed and extra.upd added. Writing the manifest later would make those files
    // match it.
    d.writeManifest("2026.12.17.1");
    std::string changed = "ZSIG 1 2026-01-01\nsig B type=1 pattern=4343\n";
    writeFile(d / "bad.ide", changed);
    unlink((d / "gone.ide").c_str());
    d.addSignatures("extra.upd", {"sig E type=1 pattern=454545"});
    useData(d);
    ASSERT_EQ(set("VirusDataIntegrityChecking", 3, "1"), 0);
    IEnum* e = nullptr;
    // The call reports failure because the files differ from the manifest, yet it must still
    // deliver the enumerator, since the report is most needed then.
    EXPECT_LT(engine->lpVtbl->GetIntegrityReport(engine, &ZELMOR_IID_ENUM_FULL_VDB_INTEGRITY_REPORT,
                                                 reinterpret_cast<void**>(&e)),
              0);
    ASSERT_NE(e, nullptr);
    std::map<std::string, std::pair<U32, std::string>> seen;
    void* item = nullptr;
    U32 got = 0;
    while (e->lpVtbl->Next(e, 1, &item, &got) == 0 && got == 1) {
        auto* x = static_cast<IIntegrityEntry*>(item);
        std::string name =
            textOf([&](U32 s, TCHAR* b, U32* n) { return x->lpVtbl->GetName(x, s, b, n); });
        // A SHA-1 digest is 20 raw bytes with no terminator and may contain zeros, so the string
        // below is built with an explicit length.
        U8 dg[20];
        U32 state = 9;
        x->lpVtbl->GetDigest(x, dg);
        x->lpVtbl->GetState(x, &state);
        seen[name] = {state, hex(std::string(reinterpret_cast<char*>(dg), 20))};
        x->lpVtbl->Release(x);
    }
    e->lpVtbl->Release(e);
    // States: 3 for a file that matches the manifest, 2 for one whose content differs, 1 for one
    // the manifest does not list and 0 for one that is listed but absent.
    EXPECT_EQ(seen["good.ide"].first, 3u);
    EXPECT_EQ(seen["good.ide"].second, sha1Hex(readFile(d / "good.ide")));
    EXPECT_EQ(seen["bad.ide"].first, 2u);
    // The digest reported is that of the file on disk, not the one the manifest holds.
    EXPECT_EQ(seen["bad.ide"].second, sha1Hex(changed));
    EXPECT_EQ(seen["gone.ide"].first, 0u);
    EXPECT_EQ(seen["extra.upd"].first, 1u);
    EXPECT_EQ(seen["zmext.dat"].first, 3u);
    char version[40];
    EXPECT_EQ(engine->lpVtbl->GetManifestVersion(engine, version, sizeof version), 0);
    EXPECT_STREQ(version, "2026.12.17.1");
}

TEST_F(Data, ContainerRecordsAndProductVersion) {
    DataDir d(root / "vdl");
    ZelmorProductVersion pv{};
    // This function answers non-zero for success and 0 for failure, the reverse of the HRESULT
    // calls around it. DataDir has already put zmext.dat in place, as the test adds no file
    // itself.
    ASSERT_NE(lib.versionFromFile((d / "zmext.dat").c_str(), &pv), 0);
    EXPECT_STREQ(pv.version, "4.97.0");
    EXPECT_STREQ(pv.suffix, "-test");
    EXPECT_EQ(lib.versionFromFile((d / "missing.dat").c_str(), &pv), 0);

    FileCallbacks cb{};
    ASSERT_EQ(zelmorGetFileCallbacks(&cb), 1);
    // The first slot carries the magic number, set after zelmorGetFileCallbacks has filled the
    // table so that the call cannot overwrite it.
    cb.entry[0] = reinterpret_cast<void*>(static_cast<uintptr_t>(ZELMOR_FILECALLBACKS_MAGIC));
    VessainerParams params{ZELMOR_VESSAINER_PARAMS_MAGIC, {0, 0, 0}, ".vdb", ".v"};
    void* c = nullptr;
    std::string dir = d.path() + "/";
    // The directory ends in a slash and the container is named without its .dat. With extensions
    // given in the parameters the call is refused; the same call succeeds once both are emptied.
    EXPECT_LT(lib.createVessainer(&c, &ZELMOR_IID_IVESSAINER, dir.c_str(), "zmext", &params, &cb),
              0);
    params.extension1[0] = params.extension2[0] = 0;
    ASSERT_EQ(lib.createVessainer(&c, &ZELMOR_IID_IVESSAINER, dir.c_str(), "zmext", &params, &cb),
              0);
    IVessExtList* ext = nullptr;
    ASSERT_EQ(
        lib.createExtList(reinterpret_cast<void**>(&ext), &ZELMOR_IID_IVESSEXTLIST, c, "extlist"),
        0);
    U32 n = 0;
    ASSERT_EQ(ext->lpVtbl->GetCount(ext, ZELMOR_VESS_COUNT_ARGUMENT, &n), 0);
    ASSERT_EQ(n, 3u);
    // Indexes start at 0, so 2 is the last of the three extensions.
    EXPECT_EQ(
        textOf([&](U32 s, TCHAR* b, U32* k) { return ext->lpVtbl->GetExtension(ext, 2, s, b, k); }),
        ".");
    ext->lpVtbl->Release(ext);
    IVessArchList* arch = nullptr;
    ASSERT_EQ(lib.createArchList(reinterpret_cast<void**>(&arch), &ZELMOR_IID_IVESSARCHLIST, c,
                                 "archinfo"),
              0);
    ASSERT_EQ(arch->lpVtbl->GetCount(arch, &n), 0);
    ASSERT_EQ(n, 2u);
    IVessArchInfo* info = nullptr;
    ASSERT_EQ(
        arch->lpVtbl->GetEntry(arch, 1, &ZELMOR_IID_IVESSARCHINFO, reinterpret_cast<void**>(&info)),
        0);
    EXPECT_EQ(
        textOf([&](U32 s, TCHAR* b, U32* k) { return info->lpVtbl->GetOptionName(info, s, b, k); }),
        "TarDecompression");
    EXPECT_EQ(textOf([&](U32 s, TCHAR* b, U32* k) { return info->lpVtbl->GetWord(info, s, b, k); }),
              "tar");
    info->lpVtbl->Release(info);
    arch->lpVtbl->Release(arch);
    void* none = nullptr;
    // The container itself is good here, so the failure comes from the record name alone.
    EXPECT_LT(lib.createExtList(&none, &ZELMOR_IID_IVESSEXTLIST, c, "nosuchrecord"), 0);
    // The container is released last, after the lists made from it. It is held as a void pointer,
    // so it goes through the base interface to reach Release.
    static_cast<IVeskUnknown2*>(c)->lpVtbl->Release(c);
}

// Uses its own root and library instead of the EngineTest fixture, because ZELMOR_ROOT has to be
// set before the library object is built and the control file has to exist before the first
// create.
TEST(EngineStartUp, AnswersFromTheControlFile) {
    TempDir root;
    setenv("ZELMOR_ROOT", root.path().c_str(), 1);
    EngineLib lib;
    DataDir d(root.path() + "/var/lib/zelmor/VDL");
    writeFile(d / "engine.ctl", "classfactory 0x80040215\n");
    HRESULT code = 0;
    EXPECT_EQ(lib.create(&code), nullptr);
    EXPECT_EQ(static_cast<uint32_t>(code), 0x80040215u);
    // Each round replaces the control file, which also drops the classfactory line, so create
    // works again. The library stays loaded throughout, so the second answer is right only if the
    // file is read anew.
    for (uint32_t answer : {0x0004021Eu, 0x00040221u}) {
        char line[64];
        snprintf(line, sizeof line, "initialise 0x%08x\n", answer);
        writeFile(d / "engine.ctl", line);
        ITESK4* e = lib.create();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(static_cast<uint32_t>(e->lpVtbl->InitialiseForClient(e, "x")), answer);
        e->lpVtbl->Release(e);
    }
    // The environment belongs to the whole test process, so later tests must not inherit this
    // root.
    unsetenv("ZELMOR_ROOT");
}

}  // namespace

namespace {

// An identifier from its usual text form, read here rather than taken from the
// interface header, so that a wrong value in the header cannot pass.
GUID guidFromText(const char* text) {
    unsigned d1 = 0, d2 = 0, d3 = 0, b[8] = {};
    // All eleven fields must convert. EXPECT is used because the fatal ASSERT macros cannot appear
    // in a function that returns a value.
    EXPECT_EQ(sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1],
                     &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]),
              11)
        << text;
    GUID g{};
    g.Data1 = d1;
    g.Data2 = static_cast<U16>(d2);
    g.Data3 = static_cast<U16>(d3);
    // The last eight bytes keep the order of the text: "AFAA-00105A305A2B" gives AF, AA, 00, 10,
    // 5A, 30, 5A, 2B.
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<U8>(b[i]);
    return g;
}

}  // namespace

TEST_F(Config, TheEngineAndItsOptionEntriesAnswerToTheirPublishedIdentifiers) {
    const GUID engineClass = guidFromText("91C4C540-9FDD-11D2-AFAA-00105A305A2B");
    const GUID optionEntry = guidFromText("03A2FCC1-A0A8-11D2-AFAC-00105A305A2B");
    const GUID classFactory = guidFromText("00000001-0000-0000-C000-000000000046");
    IVeskClassFactory2* factory = nullptr;
    // Goes through the class factory by hand, with the class and factory identifiers built from
    // text, so a wrong engine class identifier in the header has no effect here.
    ASSERT_EQ(lib.getClass(&engineClass, &classFactory, reinterpret_cast<void**>(&factory)), 0);
    ITESK4* made = nullptr;
    ASSERT_EQ(factory->lpVtbl->CreateInstance(factory, nullptr, &ZELMOR_IID_TESK4,
                                              reinterpret_cast<void**>(&made)),
              0);
    // The engine object must stay valid after the factory that made it has gone.
    factory->lpVtbl->Release(factory);
    ASSERT_NE(made, nullptr);
    made->lpVtbl->Release(made);

    IEnum* e = nullptr;
    ASSERT_EQ(engine->lpVtbl->GetConfigEnumerator(engine, &ZELMOR_IID_ENUM_ENGINECONFIG,
                                                  reinterpret_cast<void**>(&e)),
              0);
    void* item = nullptr;
    U32 got = 0;
    ASSERT_EQ(e->lpVtbl->Next(e, 1, &item, &got), 0);
    ASSERT_EQ(got, 1u);
    auto* entry = static_cast<IEngineConfig*>(item);
    void* same = nullptr;
    // Asking an entry for its own interface must give back the same pointer. Success adds a
    // reference, so the entry is released once for that and once for the reference from Next.
    EXPECT_EQ(entry->lpVtbl->QueryInterface(entry, &optionEntry, &same), 0);
    EXPECT_EQ(same, item);
    if (same) entry->lpVtbl->Release(entry);
    entry->lpVtbl->Release(entry);
    e->lpVtbl->Release(e);
}
