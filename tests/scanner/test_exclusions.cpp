// Exclusions, access-time lists, extension and archive lists against the real
// engine, the engine-option switch and the virus-data file list.
#include <sys/stat.h>
#include <unistd.h>

#include "Capture.h"
#include "scanner/Exclusions.h"
#include "scanner/ExtensionLists.h"
#include "scanner/FileDetails.h"
#include "scanner/GenericList.h"
#include "scanner/Output.h"
#include "scanner/TeskLibrary.h"
#include "scanner/VeskInfo.h"
#include "tesk/EngineFixture.h"

using namespace scanner;

namespace {

// Checks list and option handling at two levels: WithEngine loads the real engine library and
// gives the context a live engine, while Names needs only a context and a temporary directory. In
// both, SetUp fills ctx with its lists before a test body adds names or options, and TearDown
// destroys it. The engine tests change a setting through the scanner's functions, then read it
// back from the engine and compare it with the extension lists. The name tests compare paths as
// text, as patterns, and as the directory they lead to.
class WithEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("ZELMOR_ROOT", root.path().c_str(), 1);
        // Virus data is whole only with a signature to detect.
        data.addSignatures("test.ide", {"sig Test/Marker pattern=5a454c4d4f52"});
        // ZELMOR_ROOT is set before the library is loaded, so the engine runs from its first call
        // with the temporary root in its environment.
        lib = loadTeskLibrary(ZELMOR_TESK_LIBRARY);
        ASSERT_TRUE(lib->handle) << lib->error;
        ctx = initialiseVeskInfo();
        ASSERT_EQ(initialiseContextLists(ctx->options), 0);
        // ctx gets a plain pointer; the lib member stays the owner and must outlive the engine
        // made from it.
        ctx->library = lib.get();
        IVeskClassFactory2* f = nullptr;
        ASSERT_EQ(lib->getClassObject(&ZELMOR_CLASSID_TESK, &IID_IClassFactory,
                                      reinterpret_cast<void**>(&f)),
                  0);
        ITESK4* e = nullptr;
        ASSERT_EQ(
            f->lpVtbl->CreateInstance(f, nullptr, &ZELMOR_IID_TESK4, reinterpret_cast<void**>(&e)),
            0);
        ctx->engine.reset(e);
        // The client is initialised before any setting is made, and IdeDir must name the directory
        // that holds the signature added above.
        ASSERT_EQ(e->lpVtbl->InitialiseForClient(e, "VESK CLI for test"), 0);
        ASSERT_EQ(e->lpVtbl->SetConfigValue(e, "IdeDir", 10, data.path().c_str()), 0);
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, so ctx or its engine may still be
        // null. The engine is shut down while ctx holds it, and the library goes last, because
        // fixture members are destroyed after TearDown.
        if (ctx && ctx->engine) ctx->engine->lpVtbl->Shutdown(ctx->engine.get());
        destroyVeskInfo(ctx);
        unsetenv("ZELMOR_ROOT");
    }
    HRESULT set(const char* name) {
        return ctx->engine->lpVtbl->SetConfigValue(ctx->engine.get(), name, 3, "1");
    }
    std::string engineValue(const char* name) {
        char buf[32];
        ITESK4* e = ctx->engine.get();
        // A negative HRESULT means failure; "<error>" can't equal an expected number, so a failed
        // read also fails the comparison.
        if (e->lpVtbl->GetConfigValue(e, name, 3, sizeof buf, buf, nullptr) < 0) return "<error>";
        return buf;
    }
    std::vector<std::string> texts(genericList* l) {
        std::vector<std::string> v;
        for (S32 i = 0; i < howManyInList(l); ++i)
            v.emplace_back(static_cast<char*>(getNthItemInList(l, i)));
        // Sorting makes the comparisons independent of list order. The items are cast to char*, so
        // this works for lists of text but not for the archiveTypes list.
        std::sort(v.begin(), v.end());
        return v;
    }
    TempDir root;
    tesk_test::DataDir data{root / "vdl"};
    std::unique_ptr<TeskLibrary> lib;
    VeskInfo* ctx = nullptr;
};

TEST_F(WithEngine, ArchiveThenNoZipLeavesEveryOtherTypeOn) {
    ASSERT_EQ(initialiseExtensionLists(ctx), 1);  // no data path yet: the fallback types
    // Both start at 1 so that a 0 seen later must have been written by the call.
    HRESULT result = 1, warning = 1;
    ASSERT_EQ(processArchiveOption(ctx, "-archive", &result, &warning), 1);
    // This engine cannot read ARJ: the all-types form reports it as not applied.
    EXPECT_EQ(static_cast<uint32_t>(warning), 0x00040224u);
    // The upper-case -NZIP is accepted, so option words ignore case, and the leading n turns the
    // type off.
    ASSERT_EQ(processArchiveOption(ctx, "-NZIP", &result, &warning), 1);
    EXPECT_EQ(result, 0);
    // ZIP is gone through -NZIP and ARJ was never applied. GZ and TGZ both hang on the one
    // GZipDecompression setting, which the next checks show is still 1.
    EXPECT_EQ(texts(ctx->options.archiveTypeExtensions.get()),
              (std::vector<std::string>{"GZ", "RAR", "TAR", "TGZ", "Z"}));
    EXPECT_EQ(engineValue("ZipDecompression"), "0");
    EXPECT_EQ(engineValue("GZipDecompression"), "1");
    // Returning 0 means "not an archive option": -zipx must not pass for -zip with something after
    // it.
    EXPECT_EQ(processArchiveOption(ctx, "-zipx", &result, &warning), 0);
    ASSERT_EQ(processArchiveOption(ctx, "-narchive", &result, &warning), 1);
    EXPECT_TRUE(texts(ctx->options.archiveTypeExtensions.get()).empty());
    EXPECT_EQ(engineValue("TarDecompression"), "0");
}

TEST_F(WithEngine, ListsComeFromTheContainerNamedByTheDataFileList) {
    // This has to run before initialiseExtensionLists, which builds the lists from its fallback
    // types while no data path is known.
    ASSERT_EQ(getVirusDataInfo(ctx), 0);
    EXPECT_EQ(ctx->virusDataPath, data / "zmext.dat");
    EXPECT_EQ(ctx->dataDirectory, data.path() + "/");
    ASSERT_EQ(initialiseExtensionLists(ctx), 1);
    EXPECT_EQ(texts(ctx->options.executableExtensions.get()),
              (std::vector<std::string>{".", "COM", "EXE"}));
    // Two types come from the container, fewer than the fallback set, which shows that the
    // fallback was not used.
    EXPECT_EQ(howManyInList(ctx->options.archiveTypes.get()), 2);
    auto* first = static_cast<ArchiveType*>(getNthItemInList(ctx->options.archiveTypes.get(), 0));
    EXPECT_EQ(first->option, "ZipDecompression");
    EXPECT_EQ(first->word, "zip");
}

TEST_F(WithEngine, DefaultExtensionsMatchWithAQuestionMark) {
    ASSERT_EQ(initialiseExtensionLists(ctx), 1);
    genericList* l = ctx->options.executableExtensions.get();
    struct Row {
        const char* ext;
        int want;
    } rows[] = {{"OVL", 1},  {"ovl", 1}, {"O", 0}, {"OV", 0},
                {"OVLX", 0}, {"EXE", 1}, {".", 1}, {"TXT", 0}};
    // A question mark takes exactly one character: OVL matches in either case, but OV is one short
    // and OVLX one too long.
    for (const Row& r : rows) EXPECT_EQ(isInList(l, r.ext), r.want) << r.ext;
}

TEST_F(WithEngine, ToggleSetsTheEngineAndKeepsExtensionsInStep) {
    ASSERT_EQ(initialiseExtensionLists(ctx), 1);
    // The third argument is the setting's type number and the fourth its value. A numeric setting
    // can take more than 0 and 1, here 3.
    EXPECT_EQ(toggleTESKOption(ctx, "NamespaceSupport", 3, 3), 0);
    EXPECT_EQ(engineValue("NamespaceSupport"), "3");
    // FullVesk has type 3, so asking with type 2 gives 0x80070057 (E_INVALIDARG) and leaves the
    // engine's value at 0.
    EXPECT_EQ(static_cast<uint32_t>(toggleTESKOption(ctx, "FullVesk", 2, 1)), 0x80070057u);
    EXPECT_EQ(engineValue("FullVesk"), "0");
    // Switching a decompression setting on adds its extension to archiveTypeExtensions, and
    // switching it off takes it out again, so the list follows the engine.
    EXPECT_EQ(toggleTESKOption(ctx, "UueDecompression", 3, 1), 0);
    EXPECT_EQ(isInList(ctx->options.archiveTypeExtensions.get(), "UUE"), 1);
    EXPECT_EQ(toggleTESKOption(ctx, "UueDecompression", 3, 0), 0);
    EXPECT_EQ(isInList(ctx->options.archiveTypeExtensions.get(), "UUE"), 0);
    EXPECT_EQ(static_cast<uint32_t>(toggleTESKOption(ctx, "NoSuchThing", 3, 1)), 0x8004020Cu);
}

TEST_F(WithEngine, ConfigurationAndArchiveListings) {
    ASSERT_EQ(initialiseExtensionLists(ctx), 1);
    // Set before the capture so that the listing has a changed value to show, 1 in place of 0.
    ASSERT_EQ(set("FullVesk"), 0);
    Capture out(stdout);
    EXPECT_EQ(ListConfigs(ctx), 0);
    printArchiveInfo(ctx);
    std::string text = out.text();
    // The leading newline ties each search to the start of a line, so the column widths are
    // checked as well as the words.
    EXPECT_NE(text.find("\nMaxRecursionDepth        [2] : 8\n"), std::string::npos);
    EXPECT_NE(text.find("\nFullVesk                 [3] : 1\n"), std::string::npos);
    EXPECT_NE(text.find("\nGZipDecompression    -gzip                    GZ, TGZ \n"),
              std::string::npos);
    // ARJ is listed although this engine can't apply it: the listing covers the known types, not
    // just the active ones.
    EXPECT_NE(text.find("\nArjDecompression     -arj                     ARJ \n"),
              std::string::npos);
}

class Names : public ::testing::Test {
  protected:
    void SetUp() override {
        ctx = initialiseVeskInfo();
        ASSERT_EQ(initialiseContextLists(ctx->options), 0);
        mkdir((dir / "sub").c_str(), 0755);
        // link leads to sub, giving the tests a second path to the same directory.
        ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "link").c_str()), 0);
    }
    void TearDown() override { destroyVeskInfo(ctx); }
    TempDir dir;
    VeskInfo* ctx = nullptr;
};

TEST_F(Names, ExcludedDirectoryIsKnownThroughAnotherPath) {
    addNameToExclusionNameList(ctx->options, (dir / "sub/").c_str());
    addNameToExclusionNameList(ctx->options, (dir / "missing").c_str());
    // Names that can be examined leave the text list and are then known by what they lead to. Here
    // sub moves out and missing stays behind.
    ASSERT_EQ(zelmorManipulateExclusions(ctx->options), 1);
    EXPECT_EQ(howManyInList(ctx->options.exclusionNames.get()),
              1);  // only the name that could not be examined
    // The text "link" was never added; it matches because it leads to sub. The missing name below
    // still matches by its text, and the parent of an excluded directory is not excluded.
    EXPECT_EQ(isThisExcluded(ctx->options, ctx->file, (dir / "link").c_str()), 1);
    EXPECT_EQ(isThisExcluded(ctx->options, ctx->file, (dir / "missing").c_str()), 1);
    EXPECT_EQ(isThisExcluded(ctx->options, ctx->file, dir.path().c_str()), 0);
}

TEST_F(Names, PatternsNeedExpandWildcards) {
    addNameToExclusionNameList(ctx->options, "*.tmp");
    // With expandWildcards off, *.tmp is an ordinary name, so it excludes only a path spelled
    // exactly "*.tmp".
    EXPECT_EQ(isThisExcluded(ctx->options, ctx->file, "/x/y.tmp"), 0);
    EXPECT_EQ(isThisExcluded(ctx->options, ctx->file, "*.tmp"), 1);
    ctx->options.expandWildcards = 1;
    addNameToExclusionNameList(ctx->options, "*.log");
    // The star runs across slashes and case is ignored, so *.log covers /var/x/app.LOG.
    EXPECT_EQ(isThisExcluded(ctx->options, ctx->file, "/var/x/app.LOG"), 1);
    EXPECT_EQ(isThisExcluded(ctx->options, ctx->file, "/var/x/app.txt"), 0);
}

TEST_F(Names, ResetAtimeLaterMeaningReplacesTheEarlier) {
    std::string sub = dir / "sub";
    EXPECT_EQ(getThisResetAtimeAction(ctx->options, sub.c_str(), 0), 0);
    addNameToResetAtimeNameList(ctx->options, sub.c_str(), 0);
    // The trailing slash doesn't make a new name: the entry for sub is found again and its kind is
    // replaced, so the count stays 1.
    addNameToResetAtimeNameList(ctx->options, (sub + "/").c_str(), 1);
    ASSERT_EQ(howManyInList(ctx->options.resetAtimeNames.get()), 1);
    EXPECT_EQ(
        static_cast<ResetAtimeName*>(getNthItemInList(ctx->options.resetAtimeNames.get(), 0))->kind,
        ATIME_KEEP_EXACT);
    // An entry added with 1 answers 2, and one added with 0 answers 1, as *.log does below.
    EXPECT_EQ(getThisResetAtimeAction(ctx->options, sub.c_str(), 0), 2);
    ctx->options.expandWildcards = 1;
    addNameToResetAtimeNameList(ctx->options, "*.log", 0);
    zelmorManipulateExclusions(ctx->options);
    // The link is recognised only by where it leads, which is why zelmorManipulateExclusions runs
    // first.
    EXPECT_EQ(getThisResetAtimeAction(ctx->options, (dir / "link").c_str(), 0), 2);
    EXPECT_EQ(getThisResetAtimeAction(ctx->options, "/var/log/app.log", 0), 1);
    // Nothing matches app.txt, so the third argument comes back as the answer.
    EXPECT_EQ(getThisResetAtimeAction(ctx->options, "/var/log/app.txt", 1), 1);
}

TEST_F(Names, SpecialPathsIncludeSys) {
    zelmorManipulateExclusions(ctx->options);
    for (const char* p : {"/proc", "/sys", "/dev"})
        EXPECT_EQ(isThisSpecial(ctx->options, ctx->file, p), 1) << p;
    // Only the top directory of a special tree counts, not what lies below it.
    EXPECT_EQ(isThisSpecial(ctx->options, ctx->file, "/sys/kernel"), 0);
    EXPECT_EQ(isThisSpecial(ctx->options, ctx->file, dir.path().c_str()), 0);
    // skipSpecial is on by default, as the loop above relies on; with it off, even /proc is
    // treated as ordinary.
    ctx->options.skipSpecial = 0;
    EXPECT_EQ(isThisSpecial(ctx->options, ctx->file, "/proc"), 0);
}

TEST_F(Names, FileDetailsText) {
    // Until fileDetailsKnown is set, the result is empty and not made up from zeros.
    EXPECT_EQ(zelmorGetFileDetails(ctx->options, ctx->file, 0), "");
    ctx->file.fileDetailsKnown = 1;
    // Only the permission bits are printed: 0100644 has the regular-file bit and comes out as 644.
    ctx->file.scanDetails = FileDetails{0, 0, 0100644};
    // The ids are high enough that no account is expected to have them, so they are printed as
    // numbers, while id 0 becomes root.
    ctx->options.quarantineOwner = FileDetails{4000000, 4000001, 0400};
    EXPECT_EQ(zelmorGetFileDetails(ctx->options, ctx->file, 0), "root,root,644");
    EXPECT_EQ(zelmorGetFileDetails(ctx->options, ctx->file, 1), "4000000,4000001,400");
    // Selector 0 shows the scanned file and 1 the quarantine settings; 2 mixes them, with the
    // file's owner and group but the quarantine mode 400.
    EXPECT_EQ(zelmorGetFileDetails(ctx->options, ctx->file, 2), "root,root,400");
}

}  // namespace
