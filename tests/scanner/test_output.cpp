// The output family: record bytes, quiet mode, the log file copy, escaped names,
// per-file engine results, the progress spinner, path helpers and help texts.
#include <gtest/gtest.h>

#include <algorithm>

#include "Capture.h"
#include "scanner/Messages.h"
#include "scanner/Output.h"
#include "scanner/VeskInfo.h"

using namespace scanner;

namespace {

// Pins down the exact bytes the scanner prints, with the clock fixed so that record times can be
// compared. OutputTest gives each test a context whose log file is a memory stream, and Capture
// collects what goes to standard output or error. Tests set display options in the context, call
// the output functions, then compare the captured text and sometimes the log copy. Helpers without
// state, such as name escaping and path joining, are tested from tables without the fixture.
time_t fixedClock() {
    return 1700000000;
}  // 2023-11-14 22:13:20 UTC

class OutputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zelmorSetTimeSource(fixedClock);
        ctx = initialiseVeskInfo();
        ASSERT_NE(ctx, nullptr);
        logStream = open_memstream(&logBuf, &logLen);
        // The context now owns the stream; logStream is only borrowed for flushing, so it must not
        // be closed here.
        ctx->options.logFile.reset(logStream);
    }
    void TearDown() override {
        // The time source is global to the program, so it is reset to keep the fixed clock out of
        // later tests.
        zelmorSetTimeSource(nullptr);
        destroyVeskInfo(ctx);
        // Freed only after the context is gone: the stream writes to this buffer while open, and
        // open_memstream leaves freeing it to the caller.
        free(logBuf);
    }
    std::string logText() {
        // A memory stream updates its buffer pointer and length only on a flush or close, so
        // reading without this could give old values.
        fflush(logStream);
        return std::string(logBuf, logLen);
    }
    VeskInfo* ctx = nullptr;
    FILE* logStream = nullptr;
    char* logBuf = nullptr;
    size_t logLen = 0;
};

TEST_F(OutputTest, RecordsHaveIdTimeAndLabel) {
    Capture out(stdout);
    // The number forms the id, 8 giving I008, and for info records it also picks the label. Threat
    // and scanned-file records have an id and time but no label.
    PRINTF_MRLOG_INFO(ctx->options, 0, 8, stdout, "\"info\",\"%s\"\n", "Zelmor Anti-Virus");
    PRINTF_MRLOG_THREAT(ctx->options, 1, 1, stdout, "\"%s\",\"%s\"\n", "PUA", "x");
    PRINTF_MRLOG_FILE_SCANNED(ctx->options, 0, stdout, "\"%s\"\n", "/f");
    // Number 30 gets no header at all and no newline before it, just the text.
    PRINTF_MRLOG_INFO(ctx->options, 0, 30, stdout, "bare\n");
    const std::string want =
        "\n\"I008\",\"20231114 221320\",\"Product information\",\"info\",\"Zelmor Anti-Virus\"\n"
        "\n\"T001\",\"20231114 221320\",\"PUA\",\"x\"\n"
        "\n\"F000\",\"20231114 221320\",\"/f\"\n"
        "bare\n";
    EXPECT_EQ(out.text(), want);
    // The log file gets the same bytes as the screen.
    EXPECT_EQ(logText(), want);
}

TEST_F(OutputTest, QuietModeDropsOnlyUnimportantLines) {
    ctx->options.displayLevel = kDisplaySilent;
    Capture out(stdout);
    // The second argument marks importance: 0 is dropped in silent mode and 1 is still printed.
    PRINTF(ctx->options, 0, stdout, "chatter\n");
    PRINTF(ctx->options, 1, stdout, "detection\n");
    // Records ignore silent mode, so this one appears although its importance is 0.
    PRINTF_MRLOG_INFO(ctx->options, 0, 10, stdout, "\"still\"\n");
    EXPECT_EQ(out.text(),
              "detection\n\n\"I010\",\"20231114 221320\",\"Scanning information\",\"still\"\n");
    ctx->options.displayLevel = kDisplaySpinner;
    // out.text() has already put stdout back, so this second capture starts from the real one.
    Capture again(stdout);
    PRINTF(ctx->options, 0, stdout, "chatter\n");
    EXPECT_EQ(again.text(), "chatter\n");
}

TEST(EscapeName, Table) {
    // Quotes and backslashes get a backslash, a newline becomes \n, and other control bytes become
    // three octal digits, so a tab is \011. Percent signs and bytes above 0x7f pass unchanged. The
    // row with the NUL gives its length, 11, since a string built from the literal alone would
    // stop before that byte.
    struct Row {
        std::string in, out;
    } rows[] = {
        {"plain/path.exe", "plain/path.exe"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"line\nbreak", "line\\nbreak"},
        {std::string("tab\tcr\rnul\0", 11), "tab\\011cr\\015nul\\000"},
        {"100%s%n", "100%s%n"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\x7f", "\\177"},
    };
    for (const Row& r : rows) EXPECT_EQ(zelmorEscapeName(r.in), r.out);
}

TEST_F(OutputTest, NamesCannotForgeRecordsOrResultLines) {
    ctx->options.machineReadableLog = 1;
    // The name closes its quoted field and starts a line of its own that looks like an I000
    // record. Escaping must keep it inside one field.
    const char* evil = "x\",\"zip bomb\"\n\"I000\",\"forged";
    Capture out(stdout);
    translateTESKcodeToMessage(ctx->options, ctx->run, static_cast<HRESULT>(0x8004021A), evil);
    ctx->options.formattedOutput = 1;
    // Only the name is escaped: its newline turns into \n, while the newline in the format still
    // ends the line.
    printFormattedResult(ctx->options, ">>>>RESULT=INFECTED,%s\n", "a\n>>>>RESULT=DELETED,b");
    std::string text = out.text();
    EXPECT_EQ(text,
              "\n\"I023\",\"20231114 221320\",\"Error|Warning\",\"corrupt\",\"x\\\",\\\"zip "
              "bomb\\\"\\n\\\"I000\\\",\\\"forged\"\n"
              ">>>>RESULT=INFECTED,a\\n>>>>RESULT=DELETED,b\n");
    // The result line never reaches the log file.
    EXPECT_EQ(logText().find(">>>>"), std::string::npos);
}

TEST_F(OutputTest, EngineResultsPrintAndCount) {
    struct Row {
        uint32_t code;
        const char* line;
    } rows[] = {
        {0x80040212, "Password protected file /p\n"},
        {0x80040211, "/p is compressed\n"},
        {0x80040231, "Aborted checking /p - appears to be a 'zip bomb'\n"},
        {0x80040237, "Could not check /p (archive files nested too deeply)\n"},
        {0x0004021F, "Could not check /p - invalid temporary directory\n"},
        {0x80041234, "Could not check /p (unexpected error [0x80041234])\n"},
    };
    for (const Row& r : rows) {
        // A fresh capture per row keeps each message apart from the one before.
        Capture out(stdout);
        translateTESKcodeToMessage(ctx->options, ctx->run, static_cast<HRESULT>(r.code), "/p");
        EXPECT_EQ(out.text(), r.line);
    }
    // All six rows count as errors, including 0x0004021F, which has no failure bit, and the
    // unknown code, which is printed in hex. The password and compression rows also raise a
    // counter of their own.
    EXPECT_EQ(ctx->run.errors, 6u);
    EXPECT_EQ(ctx->run.encryptedFiles, 1u);
    EXPECT_EQ(ctx->run.compressedFiles, 1u);
    ctx->options.ignoreCouldNotOpen = 1;
    Capture out(stdout);
    translateTESKcodeToMessage(ctx->options, ctx->run, static_cast<HRESULT>(0x80040210), "/q");
    EXPECT_EQ(out.text(), "Could not open /q\n");
    // With ignoreCouldNotOpen the message is still printed but not counted, so the total stays 6.
    EXPECT_EQ(ctx->run.errors, 6u);
}

TEST_F(OutputTest, SpinnerTurnsOnlyOnATerminal) {
    ctx->options.stdoutIsTerminal = 1;
    Capture err(stderr);
    // Five steps go once round the four characters and back to the first, each followed by a
    // carriage return so that the next overwrites it.
    for (int i = 0; i < 5; ++i) reportProgress(ctx->options, ctx->run, ctx->file, "/f");
    // A null name wipes the spinner with a blank.
    reportProgress(ctx->options, ctx->run, ctx->file, nullptr);
    ctx->options.stdoutIsTerminal = 0;
    // With stdout no longer a terminal, nothing more is written, even though the spinner itself
    // goes to stderr.
    reportProgress(ctx->options, ctx->run, ctx->file, "/f");
    EXPECT_EQ(err.text(), "/\r-\r\\\r|\r/\r \r");
    EXPECT_EQ(ctx->file.fileReported, 1u);
}

TEST_F(OutputTest, ListedNamesFollowTheLinkTheyWereReachedThrough) {
    ctx->options.displayLevel = kDisplayEveryName;
    ctx->file.linkPath = "/home/u/link";
    ctx->file.linkTarget = "/srv/real";
    Capture err(stderr);
    // The part that equals linkTarget is replaced by linkPath, so the user sees the path they
    // gave, with the place inside the archive kept.
    reportProgress(ctx->options, ctx->run, ctx->file, "/srv/real/a.zip/m.txt");
    // Another name reported for the same file state adds no line.
    reportProgress(ctx->options, ctx->run, ctx->file, "/elsewhere");
    EXPECT_EQ(err.text(), "\t/home/u/link/a.zip/m.txt\n");
}

TEST_F(OutputTest, ListedNamesAreEscapedInScannedFileRecords) {
    ctx->options.displayLevel = kDisplayEveryName;
    ctx->options.machineReadableLog = 1;
    Capture err(stderr);
    reportProgress(ctx->options, ctx->run, ctx->file, "/d/a\"b\nc");
    // With the machine-readable log on, the name comes as an F000 record in place of the
    // tab-indented line, and is escaped like other record fields.
    EXPECT_EQ(err.text(), "\n\"F000\",\"20231114 221320\",\"/d/a\\\"b\\nc\"\n");
}

TEST(SubTypes, Names) {
    // The rows sit on the edges of the known ranges: 0 to 7 and 10 to 29 have names, and the gap
    // at 8 and 9, 30, and the largest value fall back to <unknown>.
    struct Row {
        U32 subtype;
        const char* name;
    } rows[] = {{0, "Adware"},          {5, "Other"},
                {6, "unknown malware"}, {7, "suspicious file"},
                {8, "<unknown>"},       {9, "<unknown>"},
                {10, "File Sharing"},   {29, "Security / coding tool"},
                {30, "<unknown>"},      {0xFFFFFFFF, "<unknown>"}};
    for (const Row& r : rows) EXPECT_STREQ(translateSubType(r.subtype), r.name) << r.subtype;
}

TEST(PathHelpers, Table) {
    // Exactly one slash joins the parts, whichever side brings it, and without a directory the
    // leading slash is dropped. With an empty name, a directory that already contains a slash
    // comes back as it is (a/b), while one without gains it (dir/).
    struct Row {
        const char* dir;
        const char* name;
        const char* want;
    } rows[] = {{"dir", "name", "dir/name"}, {"dir/", "name", "dir/name"}, {"a/b", "/c", "a/b/c"},
                {nullptr, "/n", "n"},        {"a/b", "", "a/b"},           {"a/", "", "a/"},
                {"dir", "", "dir/"}};
    for (const Row& r : rows) EXPECT_EQ(addFileNameToPath(r.dir, r.name), r.want);
    EXPECT_STREQ(getFileNamePtr("/a/b.c"), "b.c");
    EXPECT_STREQ(getFileNamePtr("b.c"), "b.c");
    // Null gives an empty string, so the result can be printed without a check.
    EXPECT_STREQ(getFileNamePtr(nullptr), "");
}

TEST(HelpTexts, ShortUsageAndFullHelp) {
    Capture out(stdout);
    // Default options are used because the brackets in the text show their state, such as [*] for
    // --skip-special, so changing a default also changes this output.
    printShortUsage(VeskOptions{});
    std::string s = out.text();
    EXPECT_TRUE(s.starts_with(
        "  Usage: vesk [options] <path1> <path2>... <pathN> [include/exclude options]\n  where"));
    EXPECT_NE(s.find("\n  -exclude -include -v -vv -h \n"), std::string::npos);
    EXPECT_NE(s.find("\n  --stay-on-filesystem [ ] --stay-on-machine  [*] --skip-special [*]\n"),
              std::string::npos);
    EXPECT_TRUE(s.ends_with("\n  -mbr [ ] -bs=X,... [ ] -bs [ ] -cdr=X,...[ ]\n")) << s;
    // The line count catches a line added or lost between the pieces checked above.
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 17);

    Capture full(stdout);
    printFullHelp(VeskOptions{});
    std::string h = full.text();
    EXPECT_TRUE(h.starts_with(
        "  Usage: vesk [options] <path1> <path2>... <pathN> [include/exclude options]\n\n"));
    EXPECT_NE(h.find("  -ext=extension,..     : Specify additional extensions to VESK\n  -p=<file> "
                     "      : Write "
                     "to logfile <file>\n\n  -idedir=<directory>"),
              std::string::npos);
    EXPECT_NE(
        h.find("  --ignore-could-not-open[ ] : If a file cannot be opened, don't treat it as\n"),
        std::string::npos);
    EXPECT_NE(
        h.find(
            "  -cdr=X,...  [ ] : Scan boot sector in bootable image of each CD drive listed\n\n"),
        std::string::npos);
    EXPECT_TRUE(
        h.ends_with("\n\nYou need to have superuser rights in order to scan boot sectors.\n\n"));
    // The end marker must stay at index 271. A message added or removed without renumbering would
    // shift it, along with the messages after that point.
    EXPECT_STREQ(vskMsg[271], "THEEND");
}

}  // namespace
