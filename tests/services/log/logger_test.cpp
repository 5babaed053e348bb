/*
 * Checks a logger whose client belongs to the calling thread: opens and closes are counted, the
 * first open fixes the identity on later lines, and the last close drops the record. The fixture
 * names a temporary file in an environment variable; a test logs, then compares the file's
 * tab-separated identity, facility, level and text. Counts of live records taken before and after
 * show that none is left over. A derived fixture records what would go to the journal and varies
 * the threshold, which holds lines back from the journal and standard error but not from the file.
 */
#include "services/log/Logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "services/log/LogSink.h"
#include "services/log/LoggerInternal.h"

namespace {

using services::log::detail::liveThreadRecords;

// Every test reads what the logger wrote through the capture file, and runs its
// scenario on a fresh thread, which starts without a logger record.
class Logger : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/zelmor-log-capture-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        // Only the name is needed from here on: the logger gets the path through the environment,
        // and lines() opens the file by itself.
        close(fd);
        path_ = name;
        setenv("ZELMOR_LOG_CAPTURE", path_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ZELMOR_LOG_CAPTURE");
        unlink(path_.c_str());
    }
    // Reads the file afresh on each call, so call it after the logging threads have been joined.
    // The newlines are dropped, and an empty file gives an empty vector.
    std::vector<std::string> lines() const {
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Joins before returning, so lambdas may capture the test's locals by reference, and whatever
    // the logger frees at thread exit is gone when the caller looks.
    template <class F>
    static void onFreshThread(F f) {
        std::thread(f).join();
    }

    std::string path_;
};

// The count runs 1, 2 for the opens, then 1 after the first close, so "two" still goes out as
// ZelmorWebD; the second close brings it to 0.
TEST_F(Logger, OpensNestAndTheLastCloseEndsTheClient) {
    onFreshThread([] {
        zelmorlogger_open("ZelmorWebD", "com.zelmor.macbastion");
        zelmorlogger_open("Other", "other.facility");  // only counts
        zelmor_log(zelmorlogger_getclient(), ZELMOR_LEVEL_INFO, "one %d", 1);
        zelmorlogger_close();
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "two");
        zelmorlogger_close();
        // The record is gone: the next log opens the implicit client.
        zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "three");
        zelmorlogger_close();
    });
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "ZelmorWebD\tcom.zelmor.macbastion\tInfo\tone 1",
                           "ZelmorWebD\tcom.zelmor.macbastion\tError\ttwo",
                           "<no asl_client>\tcom.zelmor.logger\tDebug\tthree",
                       }));
}

// The implicit client stands at 1, the open makes it 2 without renaming it, and the first close
// returns it to 1: hence "still open" under the old name. Only after the count reaches 0 can an
// open set a new identity.
TEST_F(Logger, ImplicitClientCountsAsOneOpenAndKeepsItsIdentity) {
    size_t before = liveThreadRecords();
    onFreshThread([before] {
        zelmor_log(zelmorlogger_getclient(), ZELMOR_LEVEL_INFO, "implicit");
        zelmorlogger_open("installer", "install");
        zelmor_log(nullptr, ZELMOR_LEVEL_INFO, "after open");
        zelmorlogger_close();
        zelmor_log(nullptr, ZELMOR_LEVEL_INFO, "still open");
        EXPECT_EQ(liveThreadRecords(), before + 1);
        zelmorlogger_close();
        EXPECT_EQ(liveThreadRecords(), before);
        zelmorlogger_open("installer", "install");
        zelmor_log(nullptr, ZELMOR_LEVEL_INFO, "afresh");
        zelmorlogger_close();
    });
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "<no asl_client>\tcom.zelmor.logger\tInfo\timplicit",
                           "<no asl_client>\tcom.zelmor.logger\tInfo\tafter open",
                           "<no asl_client>\tcom.zelmor.logger\tInfo\tstill open",
                           "installer\tinstall\tInfo\tafresh",
                       }));
}

TEST_F(Logger, CloseOnAThreadThatNeverOpenedDoesNothing) {
    size_t before = liveThreadRecords();
    onFreshThread([before] {
        zelmorlogger_close();
        zelmorlogger_close();
        EXPECT_EQ(liveThreadRecords(), before);
        // The stray closes left no negative count behind: one open, one close.
        zelmorlogger_open("ZelmorLYRD", "com.zelmor.macbastion");
        zelmor_log(nullptr, ZELMOR_LEVEL_INFO, "x");
        zelmorlogger_close();
        EXPECT_EQ(liveThreadRecords(), before);
    });
    EXPECT_EQ(lines(), std::vector<std::string>{"ZelmorLYRD\tcom.zelmor.macbastion\tInfo\tx"});
}

// The first thread ends with a count of 2 and the second with a client it never opened by name, so
// thread exit has to free the record whatever its count.
TEST_F(Logger, ThreadsEndingWithTheirLoggerOpenFreeTheirRecords) {
    size_t before = liveThreadRecords();
    onFreshThread([] {
        zelmorlogger_open("Zelmor Distant Object", "com.zelmor.macbastion.libZelmorDistantObject");
        zelmorlogger_open("ZelmorWebEngine", "com.zelmor.macbastion");
    });
    onFreshThread([] { zelmorlogger_getclient(); });
    EXPECT_EQ(liveThreadRecords(), before);
}

TEST_F(Logger, EachThreadLogsUnderItsOwnIdentity) {
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The number is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([t] {
            std::string id = "T" + std::to_string(t);
            zelmorlogger_open(id.c_str(), "f");
            for (int i = 0; i < kLines; ++i)
                zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "%s %d", id.c_str(), i);
            zelmorlogger_close();
        });
    }
    for (auto& t : threads) t.join();
    auto got = lines();
    // 8 threads of 200 lines give 1600; a lost line or one broken in two changes the total.
    ASSERT_EQ(got.size(), size_t{kThreads * kLines});
    for (const auto& line : got) {
        auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        std::string id = line.substr(0, tab);
        // A good line reads "T3\tf\tDebug\tT3 17": the text after the last tab must start with the
        // identity in the first field. The space ends the number, so that T1 would not match a
        // T10.
        EXPECT_EQ(line.rfind("\t" + id + " "), line.rfind('\t')) << line;
    }
}

// Tab, newline and backslash are written as two characters each. Doubling the backslash keeps a
// real newline ("\n" in the file) apart from a typed backslash and n ("\\n"). A level without a
// name appears as its number, an empty text still makes a line, and UTF-8 bytes pass unchanged.
TEST_F(Logger, LevelsAndControlCharactersMakeOneLinePerMessage) {
    struct Case {
        int level;
        const char* text;
        const char* line;
    } cases[] = {
        {ZELMOR_LEVEL_ERR, "a\tb", "id\tfac\tError\ta\\tb"},
        {ZELMOR_LEVEL_NOTICE, "a\nb", "id\tfac\tNotice\ta\\nb"},
        {ZELMOR_LEVEL_INFO, "a\\nb", "id\tfac\tInfo\ta\\\\nb"},
        {ZELMOR_LEVEL_DEBUG, "", "id\tfac\tDebug\t"},
        {4, "w\xc3\xbc", "id\tfac\t4\tw\xc3\xbc"},
    };
    onFreshThread([&] {
        zelmorlogger_open("id", "fac");
        for (const auto& c : cases) zelmor_log(nullptr, c.level, "%s", c.text);
        zelmorlogger_close();
    });
    auto got = lines();
    // Must stop the test on a mismatch, since the loop below indexes the cases by line number.
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].line);
}

TEST_F(Logger, NullFormatsSendNothing) {
    onFreshThread([] {
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR, nullptr);
        zelmor_secure_log("sec", nullptr);
        zelmor_process_log(ZELMOR_LEVEL_ERR, nullptr);
    });
    EXPECT_TRUE(lines().empty());
}

// The lengths straddle the limit: 8190 and 8191 arrive whole, 8192 loses one character and 20000
// is cut to 8191. The ordinary line afterwards must still carry the thread's own identity.
TEST_F(Logger, SecureMessageIsCutTo8191CharactersAndLeavesTheThreadAlone) {
    const size_t lengths[] = {8190, 8191, 8192, 20000};
    size_t before = liveThreadRecords();
    onFreshThread([&] {
        zelmorlogger_open("ZelmorWebD", "com.zelmor.macbastion");
        for (size_t n : lengths) zelmor_secure_log("secure-id", "%s", std::string(n, 'x').c_str());
        zelmor_log(nullptr, ZELMOR_LEVEL_INFO, "mine");
        zelmorlogger_close();  // one close ends it: the secure calls did not count
        EXPECT_EQ(liveThreadRecords(), before);
    });
    auto got = lines();
    ASSERT_EQ(got.size(), std::size(lengths) + 1);
    for (size_t i = 0; i < std::size(lengths); ++i) {
        EXPECT_EQ(got[i], "secure-id\tcom.zelmor.macbastion\tNotice\t" +
                              std::string(std::min<size_t>(lengths[i], 8191), 'x'));
    }
    EXPECT_EQ(got.back(), "ZelmorWebD\tcom.zelmor.macbastion\tInfo\tmine");
}

TEST_F(Logger, ProcessLogUsesTheProgramName) {
    zelmor_process_log(ZELMOR_LEVEL_NOTICE, "started %s", "now");
    EXPECT_EQ(lines(), std::vector<std::string>{std::string(program_invocation_short_name) +
                                                "\tcom.zelmor.process\tNotice\tstarted now"});
}

// Unlike the capture file, the echo keeps a newline inside the message as it is. Searching for a
// part of the output leaves room for other text before the identity.
TEST_F(Logger, MessagesAreEchoedToStandardError) {
    testing::internal::CaptureStderr();
    onFreshThread([] {
        zelmorlogger_open("installer", "install");
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "visible\nline");
        zelmorlogger_close();
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("installer[" + std::to_string(getpid()) + "] <Error>: visible\nline\n"),
              std::string::npos)
        << err;
}

// What reached the journal's place during a test: "<level> <text>" per message.
std::vector<std::string> g_systemLog;

// Takes no lock: these tests log from one thread at a time and read the vector after joining it.
void recordSystemLog(std::string_view, int level, std::string_view text) {
    g_systemLog.push_back(std::to_string(level) + " " + std::string(text));
}

// The sink and the threshold are set on the test's thread yet act on the threads it starts, so
// they outlive a test unless TearDown puts them back. The first test below relies on finding the
// threshold at Debug.
class LoggerThreshold : public Logger {
  protected:
    void SetUp() override {
        Logger::SetUp();
        g_systemLog.clear();
        services::log::setSystemLogSinkForTests(recordSystemLog);
    }
    void TearDown() override {
        services::log::setSystemLogSinkForTests(nullptr);
        zelmorlogger_set_threshold(ZELMOR_LEVEL_DEBUG);
        Logger::TearDown();
    }
};

TEST_F(LoggerThreshold, UntilAProgramSetsOneEveryLevelReachesTheJournal) {
    EXPECT_EQ(zelmorlogger_threshold(), ZELMOR_LEVEL_DEBUG);
    onFreshThread([] {
        zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "d");
        zelmor_log(nullptr, ZELMOR_LEVEL_INFO, "i");
        zelmorlogger_close();
    });
    EXPECT_EQ(g_systemLog, (std::vector<std::string>{"7 d", "6 i"}));
}

// A lower number is more severe, and a line passes when its level is at most the threshold. With
// Notice (5), the error (3), the notice (5) and the secure message (5) pass, while info (6) and
// debug (7) stay out.
TEST_F(LoggerThreshold, LessSevereLinesReachOnlyTheCaptureFile) {
    struct Case {
        int threshold;
        std::vector<std::string> journal;
    } cases[] = {
        {ZELMOR_LEVEL_ERR, {"3 error"}},  // a secure message is a Notice
        {ZELMOR_LEVEL_NOTICE, {"3 error", "5 notice", "5 secure"}},
        {ZELMOR_LEVEL_INFO, {"3 error", "5 notice", "6 info", "5 secure"}},
        {ZELMOR_LEVEL_DEBUG, {"3 error", "5 notice", "6 info", "7 debug", "5 secure"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        g_systemLog.clear();
        // All rows share one capture file, so it is emptied here; otherwise the second row would
        // find ten lines instead of five.
        std::ofstream(path_, std::ios::trunc).close();
        zelmorlogger_set_threshold(c.threshold);
        testing::internal::CaptureStderr();
        onFreshThread([] {
            zelmorlogger_open("ZelmorWebD", "com.zelmor.macbastion");
            zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "error");
            zelmor_log(nullptr, ZELMOR_LEVEL_NOTICE, "notice");
            zelmor_log(nullptr, ZELMOR_LEVEL_INFO, "info");
            zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "debug");
            zelmor_secure_log("sec", "secure");
            zelmorlogger_close();
        });
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_systemLog, c.journal);
        // The echo on standard error goes with the journal; the capture file keeps all.
        EXPECT_EQ(err.find("<Debug>: debug") != std::string::npos,
                  c.threshold >= ZELMOR_LEVEL_DEBUG)
            << err;
        // The same five lines are expected in every row, whatever the threshold.
        EXPECT_EQ(lines(), (std::vector<std::string>{
                               "ZelmorWebD\tcom.zelmor.macbastion\tError\terror",
                               "ZelmorWebD\tcom.zelmor.macbastion\tNotice\tnotice",
                               "ZelmorWebD\tcom.zelmor.macbastion\tInfo\tinfo",
                               "ZelmorWebD\tcom.zelmor.macbastion\tDebug\tdebug",
                               "sec\tcom.zelmor.macbastion\tNotice\tsecure",
                           }));
    }
}

// The whole name must match, with case ignored: a prefix ("deb"), a longer word ("debugx") and a
// digit all give -1, as do an empty and a null name. It needs no capture file, hence no fixture.
TEST(LoggerLevelNames, NamesAsCaptureLinesWriteThemInAnyCase) {
    struct Case {
        const char* name;
        int level;
    } cases[] = {
        {"error", ZELMOR_LEVEL_ERR},
        {"Notice", ZELMOR_LEVEL_NOTICE},
        {"INFO", ZELMOR_LEVEL_INFO},
        {"debug", ZELMOR_LEVEL_DEBUG},
        {"", -1},
        {"warn", -1},
        {"debugx", -1},
        {"deb", -1},
        {"7", -1},
        {nullptr, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zelmorlogger_level_named(c.name), c.level) << (c.name ? c.name : "(null)");
}

}  // namespace
