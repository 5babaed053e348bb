/*
 * Checks the trace log from its settings to its files: the level taken from the environment, the
 * layout of a line, the change to the next numbered file, the fallback to standard error, and the
 * count of users. The log belongs to the whole process, so the fixture clears its environment
 * variables and releases users that a test has left behind. A file test names the log through the
 * environment before it adds the first user, writes lines and reads the files back. The release of
 * the last user appends the closing line.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "platform/Threads.h"
#include "platform/TraceLog.h"

namespace {

// A file that cannot be opened gives an empty list, so a missing log shows up as a wrong number of
// lines.
std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Builds the name from the base, the process id and a number of at least two digits: for number 7
// in process 1234 the ending is "_1234_07.log".
std::string logName(const std::string& base, int n) {
    char suffix[32];
    snprintf(suffix, sizeof suffix, "_%d_%02d.log", static_cast<int>(getpid()), n);
    return base + suffix;
}

// The message part of a line: after the stamp, the level and the thread id.
std::string messageOf(const std::string& line) {
    size_t a = line.find(' ');
    size_t b = line.find(' ', a + 1);
    size_t c = line.find(' ', b + 1);
    // The message itself may contain blanks, so only the first three separate fields. A line
    // without these fields, such as "Close", comes back whole.
    return c == std::string::npos ? line : line.substr(c + 1);
}

// "yymmdd/HHMMSS <level> <thread id in hex> <message>"
bool hasLineShape(const std::string& line, const std::string& level, const std::string& message) {
    auto digits = [&](size_t from, size_t n) {
        for (size_t i = from; i < from + n; ++i)
            if (i >= line.size() || !isdigit(static_cast<unsigned char>(line[i]))) return false;
        return true;
    };
    // digits also fails past the end of the line, so a short line is rejected before a later
    // position is read.
    if (!digits(0, 6) || line[6] != '/' || !digits(7, 6) || line[13] != ' ') return false;
    if (line.compare(14, level.size() + 1, level + " ") != 0) return false;
    // The level begins at 14 and is followed by a blank: for "03" the thread id begins at 15 + 2 =
    // 17.
    size_t idStart = 15 + level.size();
    size_t idEnd = line.find(' ', idStart);
    if (idEnd == std::string::npos || idEnd == idStart) return false;
    for (size_t i = idStart; i < idEnd; ++i)
        if (!isxdigit(static_cast<unsigned char>(line[i])) ||
            islower(static_cast<unsigned char>(line[i])))
            return false;
    return line.substr(idEnd + 1) == message;
}

class TraceLog : public ::testing::Test {
  protected:
    // Values set in the shell that runs the tests would otherwise change the level or the place of
    // the log.
    void SetUp() override {
        unsetenv("TESKLOGGING_LEVEL");
        unsetenv("TESKLOGGING_FILE");
    }
    void TearDown() override {
        // The callback is removed first, so that messages from the releases below no longer reach
        // the test's function.
        KORLog_SetLogFunction(nullptr);
        // A test may stop at a failed assertion or finish without a release. The loop brings the
        // count down to 0, so the next test starts with a closed log.
        while (KORLog_Release() > 0) {
        }
        unsetenv("TESKLOGGING_LEVEL");
        unsetenv("TESKLOGGING_FILE");
    }
};

TEST_F(TraceLog, LevelFromEnvironment) {
    struct Case {
        const char* value;
        // Numbers are brought into the range 0 to 9: 12 becomes 9 and -3 becomes 0. Text that is
        // no number and an absent variable also give 0.
        int level;
    } cases[] = {{"12", 9}, {"-3", 0}, {"abc", 0}, {nullptr, 0}, {"4", 4}, {"9", 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "absent");
        if (c.value)
            setenv("TESKLOGGING_LEVEL", c.value, 1);
        else
            unsetenv("TESKLOGGING_LEVEL");
        KORLog_Initialise();
        EXPECT_EQ(KORLogLevel, c.level);
        // The last release also resets the level, so the next row cannot pass on a value left over
        // from this one.
        EXPECT_EQ(KORLog_Release(), 0);
        EXPECT_EQ(KORLogLevel, 0);
    }
}

TEST_F(TraceLog, LineFormatAndEndOfLog) {
    TempDir dir;
    std::string base = dir / "trace";
    setenv("TESKLOGGING_FILE", base.c_str(), 1);
    KORLog_AddRef();
    // The test sets no level, yet the line is written: KORLog does not filter by level itself.
    KORLog(3, "hello %s", "world");
    std::string long_text(2000, 'x');
    KORLog(3, "%s", long_text.c_str());
    EXPECT_EQ(KORLog_Release(), 0);

    // Two messages and the closing line make three. The release comes first because it writes the
    // last one.
    auto lines = readLines(logName(base, 0));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(hasLineShape(lines[0], "03", "hello world")) << lines[0];
    EXPECT_EQ(messageOf(lines[1]).size(), 1022u) << "messages are cut at 1022 characters";
    EXPECT_EQ(messageOf(lines[2]), "**** End of Log");
}

TEST_F(TraceLog, RotatesEvery20000Lines) {
    TempDir dir;
    std::string base = dir / "trace";
    setenv("TESKLOGGING_FILE", base.c_str(), 1);
    KORLog_AddRef();
    for (int i = 0; i < 20001; ++i) KORLog(1, "line %d", i);

    auto first = readLines(logName(base, 0));
    ASSERT_EQ(first.size(), 20001u);
    EXPECT_EQ(messageOf(first[0]), "line 0");
    EXPECT_EQ(messageOf(first[19999]), "line 19999");
    EXPECT_EQ(first[20000], "Close");
    // The log is still open here, so the line must have reached the file without waiting for a
    // close.
    auto second = readLines(logName(base, 1));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(messageOf(second[0]), "line 20000");

    EXPECT_EQ(KORLog_Release(), 0);
    second = readLines(logName(base, 1));
    EXPECT_EQ(messageOf(second.back()), "**** End of Log");
}

TEST_F(TraceLog, WrapsAfter100FilesAndAppends) {
    TempDir dir;
    std::string base = dir / "t";
    setenv("TESKLOGGING_FILE", base.c_str(), 1);
    KORLog_AddRef();
    // 20000 x 100 + 1 = 2000001 lines: the numbered files are filled once, and one line is left
    // over for the return to file 00.
    const int total = KORLOG_LINES_PER_FILE * KORLOG_FILES + 1;
    for (int i = 0; i < total; ++i) KORLog(1, "%d", i);
    EXPECT_EQ(KORLog_Release(), 0);

    auto last = readLines(logName(base, 99));
    ASSERT_EQ(last.size(), 20001u);
    EXPECT_EQ(messageOf(last[0]), std::to_string(99 * 20000));
    EXPECT_EQ(last.back(), "Close");
    auto wrapped = readLines(logName(base, 0));
    // 20000 lines and "Close" from the first round, then the leftover line and the closing line:
    // 20003.
    ASSERT_EQ(wrapped.size(), 20003u) << "file 00 is appended to, not replaced";
    EXPECT_EQ(messageOf(wrapped[0]), "0");
    EXPECT_EQ(wrapped[20000], "Close");
    EXPECT_EQ(messageOf(wrapped[20001]), std::to_string(total - 1));
    EXPECT_EQ(messageOf(wrapped[20002]), "**** End of Log");
    EXPECT_FALSE(std::filesystem::exists(logName(base, 100)));
}

TEST_F(TraceLog, FirstOpenFailureKeepsLines) {
    // The directory does not exist, so opening fails and the lines have to appear on standard
    // error instead.
    setenv("TESKLOGGING_FILE", "/nonexistent-zelmor-dir/trace", 1);
    KORLog_AddRef();
    ::testing::internal::CaptureStderr();
    KORLog(1, "first");
    KORLog(1, "second");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to open log file"), std::string::npos) << err;
    EXPECT_NE(err.find("first"), std::string::npos);
    EXPECT_NE(err.find("second"), std::string::npos) << "later lines must not be dropped";

    // Once the directory exists the set starts at file 00.
    TempDir dir;
    // Failed attempts do not use up a number, so the new set begins at 00. The earlier lines are
    // not repeated in it.
    KORLog_SetLogFile((dir / "later").c_str());
    KORLog(1, "third");
    auto lines = readLines(logName(dir / "later", 0));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(messageOf(lines[0]), "third");
}

// Guards the captured lines, since the log may call the function from whichever thread is tracing.
std::mutex g_captureLock;
std::vector<std::string> g_captured;

// Stands in for the log's output and keeps the level in front of the text, so a test can search
// for "4 [" as well as for the message.
void capture(int level, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_captureLock);
    g_captured.push_back(std::to_string(level) + " " + text);
}

bool capturedContains(const std::string& needle) {
    std::lock_guard<std::mutex> lock(g_captureLock);
    for (const auto& line : g_captured)
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

TEST_F(TraceLog, SynchronisationCallsTraceAtLevel4) {
    g_captured.clear();
    // The function has to be in place before the level is set, because the message about the new
    // level is itself one of the lines expected.
    KORLog_SetLogFunction(capture);
    KORLog_SetLoggingLevel(4);
    EXPECT_TRUE(capturedContains("1 Setting log level to 4"));
    TESKplatMutex none = nullptr;
    // A null mutex makes the call fail at once, which gives a trace of the call, its return value
    // and errno 22, the value of EINVAL on Linux.
    EXPECT_EQ(TESKplatRequestMutex(&none), 0);
    EXPECT_TRUE(capturedContains("]TESKplatRequestMutex: Call "));
    EXPECT_TRUE(capturedContains("4 ["));
    EXPECT_TRUE(capturedContains("]TESKplatRequestMutex: return 0"));
    EXPECT_TRUE(capturedContains("]TESKplatRequestMutex: errno 22"));

    g_captured.clear();
    // The variable is set directly: KORLog_SetLoggingLevel would log a message of its own, and the
    // list could not stay empty.
    KORLogLevel = 3;
    TESKplatRequestMutex(&none);
    EXPECT_TRUE(g_captured.empty()) << "below level 4 nothing is traced";
}

TEST_F(TraceLog, UserCountAcrossThreads) {
    // This user stays for the whole run, so the threads never bring the count to 0 and the log is
    // not closed and started again in between.
    KORLog_AddRef();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i) {
                KORLog_AddRef();
                KORLog_Release();
            }
        });
    for (auto& t : threads) t.join();
    // The 8 x 2000 pairs cancel out, so the next user is the second. A lost update would leave a
    // different number.
    EXPECT_EQ(KORLog_AddRef(), 2);
    EXPECT_EQ(KORLog_Release(), 1);
    EXPECT_EQ(KORLog_Release(), 0);
}

}  // namespace
