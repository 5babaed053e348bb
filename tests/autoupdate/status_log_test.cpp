#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "UpdateFixture.h"
#include "autoupdate/base/SystemLog.h"
#include "autoupdate/report/StatusLog.h"
#include "autoupdate/settings/Preferences.h"
#include "foundation/core/UniqueFd.h"
#include "foundation/core/Utf8.h"
#include "services/log/LogSink.h"
#include "support/StandinProcess.h"

using namespace autoupdate;
using update_test::RootDir;
using update_test::waitForLines;

namespace {

// 2026-03-03 10:05:00 UTC.
constexpr int32_t kWhen = 1772532300;

// Owns the listener and the preference sources for one test. Tests that need preferences or an
// open log ask for them, so the behaviour before opening can be tested too.
class StatusLogTest : public ::testing::Test {
  protected:
    RootDir root;
    std::string out = root / "listener.log";
    std::unique_ptr<zelmor_test::StandinProcess> listener;
    // Only the second file is written by these tests; the first path stays without a file.
    PreferenceFiles files{root / "first.plist", root / "second.plist"};

    // Answers every credential lookup with an empty map, so preferences load without any stored
    // credentials.
    class NoCredentials : public CredentialSource {
        std::map<std::string, std::string> fetch(std::initializer_list<const char*>) override {
            return {};
        }
    } none;

    // The time zone is fixed because entries carry local time: with UTC, kWhen reads 10:05 on 03
    // March 2026 on any machine. tzset makes the C library take up the changed variable.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        listener = std::make_unique<zelmor_test::StandinProcess>(
            zelmor_test::standinPath("av-log-listener/av-log-listener"),
            std::vector<std::string>{"--out", out});
    }
    // The preference code was handed the addresses of two fixture members, so they are withdrawn
    // here, before the fixture is destroyed.
    void TearDown() override {
        lk_log_destroy();
        lk_prefs_set_sources(nullptr, nullptr);
        lk_prefs_destroy();
    }

    // May be called again within a test to change the syslog switch. A log that is already open
    // takes the new value through lk_log_update.
    void usePreferences(bool syslog) {
        // The file is written before lk_prefs_init, so the new values are there to be loaded.
        RootDir::writePlist(files.second, foundation::Dictionary{{"PrimaryServerType", 1},
                                                                 {"PrimaryServerURL", "http://u/"},
                                                                 {"UpdateLogIntoSyslog", syslog}});
        lk_prefs_set_sources(&files, &none);
        lk_prefs_init();
    }

    // The text column of the listener's lines, escapes as written.
    std::vector<std::string> texts(size_t count) {
        // This local hides the member of the same name, which is why the listener's path is read
        // as this->out.
        std::vector<std::string> out;
        for (const auto& line : waitForLines(this->out, count)) {
            size_t tab = 0;
            // Finds the third tab, which ends the sender, kind and time columns:
            // "sender\t2\ttime\thello" gives "hello". A line with fewer tabs is kept whole, so a
            // failed check shows it as it came.
            for (int i = 0; i < 3 && tab != std::string::npos; ++i) tab = line.find('\t', tab + 1);
            out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
        }
        return out;
    }
};

// Builds a record with a fixed time and address. The braces zero the remaining fields, so nothing
// undefined reaches the log.
lk_status_record record(int32_t state, uint32_t kind, uint32_t error = 0) {
    lk_status_record r{};
    r.state = state;
    r.server_kind = kind;
    r.timestamp = kWhen;
    r.error = error;
    strcpy(r.server_url, "http://updates.example/av");
    return r;
}

}  // namespace

TEST_F(StatusLogTest, MessageOnTheWire) {
    // Neither preferences nor lk_log_init come first: plain messages reach the listener without
    // them.
    lk_log_file("hello\tworld\n");
    auto lines = waitForLines(out, 1);
    ASSERT_EQ(lines.size(), 1u);
    // sender, kind, time, text
    EXPECT_EQ(lines[0].substr(0, lines[0].find('\t')), "com.zelmor.autoupdate");
    EXPECT_NE(lines[0].find("\t2\t"), std::string::npos);
    // Tab and newline arrive as two-character escapes, which keeps one message on one line and its
    // text in one column.
    EXPECT_EQ(texts(1)[0], "hello\\tworld\\n");
}

TEST_F(StatusLogTest, HeadlinesForEveryServerKind) {
    usePreferences(false);
    lk_log_init();
    // A row holds the headline for each type of server. %s becomes "primary" or "secondary", and
    // the vendor form carries no address.
    struct Row {
        int32_t state;
        const char* http;
        const char* share;
        const char* vendor;
    } rows[] = {
        {0, "Checked %s server http://updates.example/av",
         "Checked %s file server http://updates.example/av", "Checked %s server"},
        {1, "Checked %s server http://updates.example/av",
         "Checked %s file server http://updates.example/av", "Checked %s server"},
        {12, "Checked %s server http://updates.example/av",
         "Checked %s file server http://updates.example/av", "Checked %s server"},
        {6, "Could not contact %s server http://updates.example/av",
         "Could not contact %s file server http://updates.example/av",
         "Could not contact %s server"},
        {7, "Could not contact %s server http://updates.example/av",
         "Could not contact %s file server http://updates.example/av",
         "Could not contact %s server"},
        {10, "Could not contact %s server http://updates.example/av",
         "Could not contact %s file server http://updates.example/av",
         "Could not contact %s server"},
        {9, "Could not check %s server http://updates.example/av",
         "Could not check %s file server http://updates.example/av", "Could not check %s server"},
        {8, "Could not update Zelmor Anti-Virus", "Could not update Zelmor Anti-Virus",
         "Could not update Zelmor Anti-Virus"},
    };
    std::vector<std::string> expected;
    for (const auto& row : rows)
        for (uint32_t kind = 0; kind < 6; ++kind) {
            lk_log_status(record(row.state, kind));
            // Kinds 0 to 2 are primary and 3 to 5 secondary, each in the order http, share,
            // vendor. Kind 4 gives 4 % 3 = 1, the share form, and is not below 3, so it is
            // secondary.
            const char* pattern = kind % 3 == 0 ? row.http : kind % 3 == 1 ? row.share : row.vendor;
            char headline[256];
            // The patterns for state 8 have no %s; snprintf ignores the surplus argument.
            snprintf(headline, sizeof headline, pattern, kind < 3 ? "primary" : "secondary");
            expected.push_back(headline);
        }
    // Eight states times six kinds make 48 entries, and the header makes 49.
    auto got = texts(1 + expected.size());
    ASSERT_EQ(got.size(), 1 + expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::string& t = got[1 + i];
        // Skips the severity word and the escaped tab after it, two characters in the listener's
        // file, then compares just the headline's length. The time and detail that follow are left
        // to the next test.
        EXPECT_EQ(t.substr(t.find("\\t") + 2, expected[i].size()), expected[i]) << i;
    }
}

TEST_F(StatusLogTest, DetailsAndTheWholeEntry) {
    usePreferences(false);
    lk_log_init();
    // The detail depends on state and error together: error 3 means a missing server in state 6
    // but an invalid URL in state 10. States 0 and 12 are given an error other than 0 to show that
    // their text stands regardless.
    struct Row {
        int32_t state;
        uint32_t error;
        const char* detail;
    } rows[] = {
        {0, 7, "Zelmor Anti-Virus is up to date"},
        {1, 0, "Zelmor Anti-Virus was updated"},
        {12, 3, "Update was cancelled"},
        {6, 0, "Access was denied"},
        {6, 1, "Proxy authenication required"},
        {6, 2, "Connection timed out"},
        {6, 3, "Server could not be found"},
        {6, 4, "Server was not available"},
        {6, 5, "Server was not available"},
        {6, 6, "Server error occured"},
        {6, 7, "Unexpected error occured"},
        {6, 8, "URL is invalid"},
        {6, 9, "Proxy server was not available"},
        {7, 0, "Server was not available"},
        {7, 2, "Server was not available"},
        {7, 1, "Server error occured"},
        {7, 3, "Unexpected error occured"},
        {8, 0, "Update failed"},
        {8, 3, "Update failed"},
        {8, 1, "Verification failed"},
        {8, 2, "Unexpected error occured"},
        {8, 4, "Unexpected error occured"},
        {9, 0, "Server is invalid"},
        {9, 1, "Server is invalid"},
        {9, 2, "Unexpected error occured"},
        {10, 3, "URL is invalid"},
        {10, 0, "Server could not be found"},
        {10, 9, "Server could not be found"},
    };
    // The server kind stays the same, so entries differ only by state and error.
    for (const auto& row : rows) lk_log_status(record(row.state, kLKPrimaryHttp, row.error));
    auto got = texts(1 + std::size(rows));
    ASSERT_EQ(got.size(), 1 + std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        // States 0, 1 and 12 are logged as information, the other states in the table as errors.
        bool info = rows[i].state == 0 || rows[i].state == 1 || rows[i].state == 12;
        std::string tail =
            std::string(" at 10:05 on 03 March 2026\\n\\t") + rows[i].detail + "\\n\\n";
        // With the backslash and the t counted separately, "Info:\t" is 7 characters and
        // "Error:\t" is 8.
        EXPECT_EQ(got[1 + i].substr(0, info ? 7 : 8), info ? "Info:\\t" : "Error:\\t") << i;
        EXPECT_EQ(got[1 + i].substr(got[1 + i].size() - tail.size()), tail) << i;
    }
    // One entry is compared from end to end, which also covers the join between headline and time
    // that the partial checks pass over.
    EXPECT_EQ(got[1],
              "Info:\\tChecked primary server http://updates.example/av at 10:05 on 03 March "
              "2026\\n\\tZelmor Anti-Virus is up to date\\n\\n");
}

// EXPECT_EXIT runs each statement in a child process, so the exit does not end the test program.
// It checks the exit code, 22, and looks for the message on standard error.
TEST_F(StatusLogTest, StatesOutsideTheTablesEndTheDaemon) {
    // The log answers the fault; the daemon ends with it.
    EXPECT_EXIT(exitWith(lk_log_status(record(8, 0, 5)).value()), ::testing::ExitedWithCode(22),
                "lk_log_status switch");
    // State 4 has no headline at all, whereas state 8 above is known and only its error 5 is not.
    EXPECT_EXIT(exitWith(lk_log_status(record(4, 0)).value()), ::testing::ExitedWithCode(22),
                "lk_log_status switch");
    // Kind 6 is the first value past the six server kinds.
    EXPECT_EXIT(exitWith(lk_log_status(record(0, 6)).value()), ::testing::ExitedWithCode(22),
                "lk_log_status switch");
}

TEST_F(StatusLogTest, HeaderAndGermanEntryWithEnglishSystemLogCopy) {
    // The language is chosen by this file, so it and the table must exist before the log is
    // opened.
    RootDir::write(root / "var/log/zelmor/REVA.custom", "LANGUAGE=de\n");
    // The English text is the key. Numbered arguments let a translation move them: here the
    // address comes before the verb, and the month is looked up separately and passed in as
    // argument 4.
    RootDir::write(root.resources() + "/de.lproj/Localizable.strings",
                   "\"Checked %1$@ server %2$s\" = \"%1$@ Server %2$s geprüft\";\n"
                   "\"primary\" = \"Primärer\";\n"
                   "\"Zelmor Anti-Virus was updated\" = \"Zelmor Anti-Virus wurde aktualisiert\";\n"
                   "\"Info:\" = \"Info:\";\n"
                   "\"March\" = \"März\";\n"
                   "\"at %1$02d:%2$02d on %3$02d %4$@ %5$04d\" = \"um %1$02d:%2$02d am %3$02d. "
                   "%4$@ %5$04d\";\n"
                   "\"Version %@\" = \"Version %@\";\n");
    usePreferences(true);
    lk_log_init();
    lk_log_status(record(1, kLKPrimaryHttp));
    auto got = texts(2);
    ASSERT_EQ(got.size(), 2u);
    // The sentence about updates has no entry in the table and therefore stays English inside the
    // German log.
    EXPECT_EQ(got[0], std::string("Zelmor AutoUpdate\\nVersion ") + productVersion() +
                          "\\nUpdates are fetched, checked and installed automatically.\\n\\n");
    EXPECT_EQ(got[1],
              "Info:\\tPrimärer Server http://updates.example/av geprüft um 10:05 am 03. März "
              "2026\\n\\tZelmor Anti-Virus wurde aktualisiert\\n\\n");
    auto log = root.captured();
    // One copy for the header and one for the status record.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0],
              std::string("com.zelmor.autoupdate\tcom.zelmor.autoupdate\tNotice\tVersion ") +
                  productVersion() + ". Updates are fetched, checked and installed automatically.");
    // The copy stays English, fits on one line and joins headline and detail with a colon. It
    // leaves out the time and, for an information entry, the severity word.
    EXPECT_EQ(log[1],
              "com.zelmor.autoupdate\tcom.zelmor.autoupdate\tNotice\tChecked primary server "
              "http://updates.example/av: Zelmor Anti-Virus was updated");
}

TEST_F(StatusLogTest, LanguageWithoutTableIsEnglishAndBadTableIsReported) {
    RootDir::write(root / "var/log/zelmor/REVA.custom", "LANGUAGE=ja");
    // An opening quote without its end cannot be parsed. This is the English table, which is tried
    // because "ja" has none.
    RootDir::write(root.resources() + "/en.lproj/Localizable.strings", "\"unterminated");
    usePreferences(false);
    lk_log_init();
    lk_log_status(record(0, kLKPrimaryHttp));
    auto got = texts(2);
    ASSERT_EQ(got.size(), 2u);
    // The entry is still written in English although the table failed to load, since the keys
    // themselves are English text.
    EXPECT_EQ(got[1].substr(0, 28), "Info:\\tChecked primary serve");
    auto log = root.captured();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "ZelmorAutoUpdate\tdaemon\tError\tlk_log_init: CFGetTypeID failed");
}

TEST_F(StatusLogTest, LoggingLanguageFile) {
    // The key must be spelled exactly, in capitals, and the value ends at a space or newline. An
    // empty or non-ASCII value gives "en". 32 letters are still accepted; 33 fall back to "en".
    struct Case {
        const char* content;  // nullptr: no file
        const char* language;
    } cases[] = {{nullptr, "en"},
                 {"LANGUAGE=de\n", "de"},
                 {"LANGUAGE=fr", "fr"},
                 {"LANG=de\n", "en"},
                 {"LANGUAGE=\n", "en"},
                 {"language=de", "en"},
                 {"LANGUAGE=ja extra", "ja"},
                 {"LANGUAGE=\xc3\xa4", "en"},
                 {"LANGUAGE=abcdefghijabcdefghijabcdefghijab", "abcdefghijabcdefghijabcdefghijab"},
                 {"LANGUAGE=abcdefghijabcdefghijabcdefghijabc", "en"}};
    for (const auto& c : cases) {
        std::string file = root / "var/log/zelmor/REVA.custom";
        // Clears the previous case's file, so the nullptr case really runs without one. Removing a
        // file that does not exist is no error.
        update_test::fs::remove(file);
        if (c.content) RootDir::write(file, c.content);
        EXPECT_EQ(DUXCopySystemLoggingLanguage(), c.language) << (c.content ? c.content : "none");
    }
}

TEST_F(StatusLogTest, LongTextIsCutBetweenCharacters) {
    // The limit is 2047 bytes. The text is 2046 + 2 = 2048 long, and cutting at 2047 would split
    // the last character, so the whole character goes and 2046 bytes remain.
    std::string text(2046, 'a');
    text += "\xc3\xa9";  // two bytes: only one is left
    lk_log_file(text);
    // Single-byte characters can be cut anywhere, so this one fills the limit exactly: 3000
    // becomes 2047.
    lk_log_file(std::string(3000, 'b'));
    // 0xff cannot occur in UTF-8; it arrives as a question mark and the rest of the text is kept.
    lk_log_file("bad \xff byte");
    lk_log_file("");  // nothing to send
    auto got = texts(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::string(2046, 'a'));
    EXPECT_EQ(got[1], std::string(2047, 'b'));
    EXPECT_EQ(got[2], "bad ? byte");
    // Each character takes three bytes. Five bytes hold one whole character and part of a second,
    // so three bytes are returned.
    EXPECT_EQ(foundation::utf8Prefix("\xe2\x82\xac\xe2\x82\xac", 5), "\xe2\x82\xac");
}

TEST_F(StatusLogTest, SystemLogCopies) {
    // Before the client is open only the notice is written, under the classic name.
    lk_log_syslog("early", 5);
    usePreferences(false);
    lk_log_init();
    // With the preference off this entry goes to the listener alone and adds nothing to the system
    // log.
    lk_log_status(record(6, kLKPrimaryHttp, 2));
    // Each line becomes a message of its own and the empty one is dropped. Priority 3 is the
    // syslog error level.
    lk_log_syslog("first\n\nsecond\nthird", 3);
    auto log = root.captured();
    // One notice for the early call, whose own text is not written, plus three lines from the
    // split text.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0],
              "ZelmorAutoUpdate\tdaemon\tError\tlk_log_syslog: ASL connection not initialised");
    EXPECT_EQ(log[1], "com.zelmor.autoupdate\tcom.zelmor.autoupdate\tError\tfirst");
    EXPECT_EQ(log[2], "com.zelmor.autoupdate\tcom.zelmor.autoupdate\tError\tsecond");
    EXPECT_EQ(log[3], "com.zelmor.autoupdate\tcom.zelmor.autoupdate\tError\tthird");

    // With the preference on, an error entry's copy is at error priority.
    usePreferences(true);
    // Makes the open log use the preferences just loaded. It adds no second header copy: the count
    // below rises by the status entry alone, from 4 to 5.
    lk_log_update();
    lk_log_status(record(6, kLKSecondaryHttp, 2));
    log = root.captured();
    ASSERT_EQ(log.size(), 5u);
    // Unlike an information entry, an error keeps its severity word in the copy.
    EXPECT_EQ(log[4],
              "com.zelmor.autoupdate\tcom.zelmor.autoupdate\tError\tError: Could not contact "
              "secondary server http://updates.example/av: Connection timed out");
}

TEST(StatusLogDelivery, NoListenerNeverBlocks) {
    // Supplies the root folder without the fixture, whose SetUp would start a listener.
    RootDir root;
    auto start = std::chrono::steady_clock::now();
    lk_log_file("nobody listens");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

    // A listener that never accepts, its backlog full: the caller waits at most the limit.
    foundation::UniqueFd server(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = root / "run/com.zelmor.kor.ipc";
    // The extra byte copies the terminating zero. The path has to fit into sun_path, which is
    // short, so the root's own path must be short as well.
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The smallest backlog, and no accept afterwards, so a few waiting connections are enough to
    // fill the queue.
    ASSERT_EQ(listen(server.get(), 0), 0);
    std::vector<foundation::UniqueFd> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because connect on a full queue would otherwise hang the test itself. The
        // first refusal means the queue is full and ends the loop.
        foundation::UniqueFd c(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
        // The descriptors are kept open until the test ends, so the connections go on holding
        // their places in the queue.
        fillers.push_back(std::move(c));
    }
    // Repeated to show that the limit holds for each call, not just for the first one that meets
    // the stuck listener.
    for (int i = 0; i < 3; ++i) {
        start = std::chrono::steady_clock::now();
        lk_log_file(std::string(2000, 'x'));
        // The 300 milliseconds on top allow for scheduling delays on a busy machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  kLogSendLimit + std::chrono::milliseconds(300));
    }
}
