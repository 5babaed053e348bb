/*
 * Checks the page a client gets in place of a blocked one, from the language header that picks its
 * texts to the bytes sent and the block reported. A test feeds request text into an HTTP exchange,
 * hands that and a verdict record to a BlockPage factory, then drains the page's left side and
 * searches the response. The recorder, once attached to the helper, supplies translations and
 * collects reported blocks, so both are set up before a page is made. Threat host and template
 * directory are static settings shared by the tests, so a test that changes one puts it back
 * before it ends.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "chain_test_support.h"
#include "foundation/core/ThreatInfoHost.h"
#include "webengine/blockpage/BlockPage.h"
#include "webengine/blockpage/BlockpageConstructor.h"
#include "webengine/http/HTTPTransaction.h"

using namespace chaintest;

namespace {

// Counts matches that do not overlap, since the search resumes after the whole match. The searched
// text must not be empty: an empty match would never move the position forward.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Splits at the first blank line, the end of the HTTP head. A response without one gives an empty
// string, so a later search for page text fails instead of matching in the headers.
std::string bodyOf(const std::string& response) {
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

class BlockPageTest : public ::testing::Test {
  protected:
    // Declared first, so it is set up before the helper and the recorder and torn down after them.
    EngineTestEnvironment env;
    QOV::BusinessLogicHelper helper;
    Recorder recorder;

    // An exchange whose request has arrived, as the page factories see it.
    std::unique_ptr<QOV::HTTPTransaction> exchange(const std::string& request) {
        auto t = std::make_unique<QOV::HTTPTransaction>(helper);
        t->left().input(request.data(), request.size());
        return t;
    }

    // Returns head and body together; callers that look at the page alone pass the result through
    // bodyOf. The recorder is not attached here, so a test that needs translations attaches it
    // first.
    std::string reputationPage(const std::string& url, const char* threat,
                               const std::string& request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n") {
        auto t = exchange(request);
        auto page =
            QOV::BlockPage::createLYRBlockPage(helper, url, *t, Verdict::block(threat).record);
        return drain(page->left());
    }
};

}  // namespace

// A missing q ranks highest, so "en;q=0.5, fr" gives "fr,en". Of two languages with the same q the
// later one alone remains, and a repeated language is listed once. A q that is not a usable number
// still keeps its language but ranks it last, even behind q=0.1.
TEST(BlockPageLanguages, AcceptLanguageOrdering) {
    EngineTestEnvironment env;
    struct Case {
        const char* value;
        const char* expected;
    } cases[] = {
        {"de-DE,de;q=0.8,en;q=0.6", "de-DE,de,en"},
        {"en;q=0.5, fr", "fr,en"},
        {"fr;q=0.8, de;q=0.8", "de"},
        {"en, en;q=0.2", "en"},
        {"", ""},
        {"  it  ;q=0.9 , pt-BR", "pt-BR,it"},
        {"es;q=abc, ja;q=0.1", "ja,es"},
        {"sv;q=nan, nl;q=0.3", "nl,sv"},
        {"fr;q=0.5, fr;q=0.9", "fr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Made anew for each case and before the call, so the count of one below covers this
        // conversion alone.
        LogCapture log;
        EXPECT_EQ(getPreferredLanguages(c.value), c.expected);
        auto lines = log.texts("XDBGOUT: Accept-Language:");
        ASSERT_EQ(lines.size(), 1u);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(lines[0].rfind(std::string("XDBGOUT: Accept-Language: '") + c.value +
                                     "' converted to '" + c.expected + "' [getPreferredLanguages:",
                                 0),
                  0u);
        EXPECT_EQ(lines[0].substr(lines[0].size() - 5), "(115)");
    }
}

// The header comes from the client, so a raw carriage return or escape byte could break up the log
// line or steer a terminal showing it.
TEST(BlockPageLanguages, ControlBytesInTheLoggedValueAreEscaped) {
    EngineTestEnvironment env;
    LogCapture log;
    getPreferredLanguages("en\r\x1b[2J");
    auto lines = log.texts("XDBGOUT: Accept-Language:");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find('\r'), std::string::npos);
    EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
}

TEST_F(BlockPageTest, WithoutTranslationsEveryTextShowsItsKey) {
    std::string page = bodyOf(reputationPage("http://a.example/x?a=1&b=2", "Mal/Thing"));
    for (const char* key :
         {"TRANSLATED_RISK_TITLE", "TRANSLATED_RISK_MESSAGE", "TRANSLATED_SUBMIT_BUTTON",
          "TRANSLATED_PRE_SUBMIT_REQUEST_COMMENT", "TRANSLATED_SUBMIT_REQUEST_COMMENT",
          "TRANSLATED_BACK_BUTTON", "TRANSLATED_RETURN_INSTRUCTIONS", "TRANSLATED_TELL_US_MESSAGE"})
        EXPECT_NE(page.find(key), std::string::npos) << key;
    // The ampersand in the address must appear as &amp; both in the location line and in the
    // title.
    EXPECT_NE(
        page.find("<li class=\"url\">TRANSLATED_LOCATION: http://a.example/x?a=1&amp;b=2</li>"),
        std::string::npos);
    EXPECT_NE(page.find("<title>TRANSLATED_RISK_TITLE: http://a.example/x?a=1&amp;b=2</title>"),
              std::string::npos);
    EXPECT_NE(page.find("zelmor <b>web protection</b>"), std::string::npos);
    EXPECT_NE(page.find(">BLOCK_LYR_FAILURE<"), std::string::npos);
    EXPECT_NE(page.find("display:none\">"), std::string::npos);
    // These placeholders must survive page construction, once each, while the counts of zero below
    // show that the other families were filled.
    for (const char* kept :
         {"{FORM_URL}", "{FEEDBACK_POLICY_NAME}", "{FEEDBACK_TAG_ID}", "{kTranslatedNoChange}"})
        EXPECT_EQ(count(page, kept), 1u) << kept;
    EXPECT_EQ(count(page, "{TRANSLATED_"), 0u);
    EXPECT_EQ(count(page, "{BLOCK"), 0u);
    EXPECT_EQ(count(page, "{PRODUCT}"), 0u);
}

TEST_F(BlockPageTest, ThreatNameEscapedAndFallback) {
    BlockpageConstructor::setThreatInfoHost("threats.test.invalid");
    struct Case {
        bool content;
        const char* threat;
        const char* shown;
    } cases[] = {
        {false, "Troj/<script>", "Troj/&lt;script&gt;"},
        {true, "Troj/<script>", "Troj/&lt;script&gt;"},
        {false, nullptr, "Sus/PageGen-Q"},
        {true, nullptr, "Sus/PageGen-Q"},
        {true, "", "Sus/PageGen-Q"},
    };
    recorder.translations = {{"TRANSLATED_RISK_MESSAGE", "Risk: {THREAT_AND_LINK}"},
                             {"TRANSLATED_SCAN_MESSAGE", "Found {THREAT_AND_LINK}"}};
    recorder.attach(helper);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.content ? "content " : "reputation ") +
                     (c.threat ? c.threat : "(null)"));
        auto t = exchange("GET /f HTTP/1.1\r\nHost: h.example\r\n\r\n");
        Verdict v = Verdict::block(c.threat);
        // Sets the pointer to an empty text directly, so this case differs from the null one
        // whatever Verdict::block does with an empty argument.
        if (c.threat && !*c.threat) v.record.threatName = "";
        auto blockPage = c.content ? QOV::BlockPage::createContentBlockPage(helper, *t, v.record)
                                   : QOV::BlockPage::createLYRBlockPage(
                                         helper, "http://h.example/f", *t, v.record);
        std::string page = bodyOf(drain(blockPage->left()));
        // The escaped name is expected twice, in the link's address and in its text.
        std::string link =
            std::string(" <span class=\"url\"><a href=\"http://threats.test.invalid/t/en/") +
            c.shown + "\" target=\"_blank\">" + c.shown + "</a></span> ";
        EXPECT_NE(page.find(link), std::string::npos);
        // The closing quote ties the search to an unescaped name at the end of the href, so script
        // tags of the page itself do not count.
        EXPECT_EQ(page.find("<script>\""), std::string::npos);
        if (c.content) {
            EXPECT_NE(
                page.find(std::string("<title>TRANSLATED_SCAN_TITLE: ") + c.shown + "</title>"),
                std::string::npos);
            EXPECT_NE(page.find("h.example/f</li>"), std::string::npos);  // the exchange's own URL
            EXPECT_NE(page.find(">BLOCK_SCAN<"), std::string::npos);
        }
    }
    BlockpageConstructor::setThreatInfoHost(foundation::threatInfoHost());
}

// The links take their host from the setting file the scanner's advice reads too. The
// host is read once per process, so the page is made in a fresh one.
TEST_F(BlockPageTest, ThreatLinksTakeTheSharedSettingsHost) {
    // In this style the child runs the test again from its start, so it makes its own folder and
    // setting file before reaching the exit check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char dir[] = "/tmp/zelmor-threat-host-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::filesystem::path root = dir;
    std::filesystem::create_directories(root / "etc/zelmor");
    std::ofstream(root / "etc/zelmor" / foundation::kSharedSettingsFile)
        << "# the threat pages\nThreatInfoHost = threats.setting.invalid\n";
    // Must be set before anything in the child asks for the host, because the first answer is
    // kept.
    setenv("ZELMOR_ROOT", dir, 1);
    auto pageInAFreshProcess = [&] {
        recorder.translations = {{"TRANSLATED_RISK_MESSAGE", "Risk: {THREAT_AND_LINK}"}};
        recorder.attach(helper);
        std::string page = reputationPage("http://h.example/", "Troj/X");
        bool linked =
            page.find("href=\"http://threats.setting.invalid/t/en/Troj/X\"") != std::string::npos;
        // The exit code carries the result to the parent: 0 needs both the link in the page and
        // the shared setting to show the host.
        _exit(linked && foundation::threatInfoHost() == "threats.setting.invalid" ? 0 : 1);
    };
    EXPECT_EXIT(pageInAFreshProcess(), ::testing::ExitedWithCode(0), "");
    unsetenv("ZELMOR_ROOT");
    std::filesystem::remove_all(root);
}

// {PRODUCT} is filled after the message is inserted, so it becomes "Webschutz", while
// {BLOCKED_URL} in the same message stays as written.
TEST_F(BlockPageTest, TranslationsBringPlaceholdersFilledOnlyByLaterSteps) {
    recorder.translations = {{"TRANSLATED_RISK_MESSAGE", "{PRODUCT} stopped this at {BLOCKED_URL}"},
                             {"web protection", "Webschutz"}};
    recorder.attach(helper);
    std::string page = bodyOf(reputationPage("http://b.example/", "X"));
    EXPECT_NE(page.find("<li>Webschutz stopped this at {BLOCKED_URL}</li>"), std::string::npos);
    EXPECT_EQ(page.find("<span class=\"url\"><a"),
              std::string::npos);  // the message brought no link
}

TEST_F(BlockPageTest, NetworkValuesAreInsertedOnceAndNeverExpanded) {
    std::string tail;
    // One round is 16 + 13 + 9 = 38 bytes, so the tail is 76000 bytes of placeholder text.
    for (int i = 0; i < 2000; ++i) tail += "{BLOCKED_SOURCE}{BLOCKED_URL}{PRODUCT}";
    std::string url = "http://c.example/" + tail;
    recorder.translations = {{"TRANSLATED_RISK_MESSAGE", "Risk: {THREAT_AND_LINK}"}};
    recorder.attach(helper);
    std::string small = bodyOf(reputationPage("http://c.example/", "{BLOCKED_URL}"));
    std::string page = bodyOf(reputationPage(url, "{BLOCKED_URL}"));
    EXPECT_EQ(count(page, url), 2u);  // location line and title, as sent
    // With the tail shown twice the page must grow by exactly 152000 bytes; a single expanded
    // placeholder would change that.
    EXPECT_EQ(page.size(), small.size() + 2 * tail.size());
    // The threat name shows as it came, in the link text and in its URL.
    EXPECT_NE(page.find("/t/en/{BLOCKED_URL}\" target=\"_blank\">{BLOCKED_URL}</a>"),
              std::string::npos);
}

TEST_F(BlockPageTest, ResponseFramingAndOneReportAtTheFirstByte) {
    // These texts hold characters of two and three bytes, so a Content-Length counted in
    // characters would be too small.
    recorder.translations = {
        {"TRANSLATED_RISK_TITLE", "Zugriff verweigert \xe2\x80\x93 \xe5\x8d\xb1\xe9\x99\xa9"},
        {"TRANSLATED_LOCATION", "Adresse \xc3\xa4\xc3\xb6\xc3\xbc"}};
    recorder.attach(helper);
    auto t = exchange(
        "GET /p HTTP/1.1\r\nHost: d.example\r\nAccept-Language: de-DE,de;q=0.8\r\n"
        "Referer: http://from.example/\r\n\r\n");
    Verdict v = Verdict::block(nullptr);
    v.record.ruleID = 4242;
    auto page = QOV::BlockPage::createLYRBlockPage(helper, "http://d.example/p", *t, v.record);

    char none[1];
    // Asking for zero bytes must not count as sending the page, or a block would be reported that
    // no client had seen.
    EXPECT_EQ(page->left().output(none, 0), 0u);
    EXPECT_TRUE(recorder.blocks.empty());  // nothing went out, nothing reported

    std::string response;
    char byte;
    while (page->left().output(&byte, 1) == 1) {
        response += byte;
        ASSERT_EQ(recorder.blocks.size(), 1u);  // reported at the first byte, and once
    }
    EXPECT_FALSE(page->left().hasOutput());

    std::string body = bodyOf(response);
    std::string head = response.substr(0, response.size() - body.size());
    EXPECT_EQ(head,
              "HTTP/1.1 403 Forbidden\r\n"
              "Content-Length: " +
                  std::to_string(body.size()) +
                  "\r\n"
                  "Content-Type: text/html; charset=UTF-8\r\n"
                  "Cache-Control: no-cache\r\n"
                  "Connection: close\r\n"
                  "Proxy-Connection: close\r\n"
                  "\r\n");
    EXPECT_NE(body.find("Zugriff verweigert \xe2\x80\x93"), std::string::npos);

    const Block& b = recorder.blocks[0];
    EXPECT_EQ(b.site, "http://d.example/p");
    EXPECT_EQ(b.referer, "http://from.example/");
    // The null name is reported as an empty text; the substitute name shown on the page does not
    // reach the report.
    EXPECT_EQ(b.threat, "");
    EXPECT_EQ(b.risk, "");
    EXPECT_EQ(b.message, "");
    EXPECT_EQ(b.results.ruleID, 4242u);
    EXPECT_FALSE(b.results.clean);
    ASSERT_FALSE(recorder.translateLanguages.empty());
    // The translator gets the converted header, in order and without q values.
    EXPECT_EQ(recorder.translateLanguages[0], "de-DE,de");
}

TEST_F(BlockPageTest, WhateverEitherPartySendsToAPageIsDropped) {
    auto t = exchange("GET / HTTP/1.1\r\n\r\n");
    auto page = QOV::BlockPage::createLYRBlockPage(helper, "http://e.example/", *t,
                                                   Verdict::block("T").record);
    // All 19 bytes are taken although nothing is kept, so the sender sees its data accepted and
    // does not stall.
    EXPECT_EQ(page->right().input("HTTP/1.1 200 OK\r\n\r\n", 19), 19u);
    EXPECT_EQ(page->left().input("GET /2 HTTP/1.1\r\n\r\n", 19), 19u);
    EXPECT_FALSE(page->right().hasOutput());
    EXPECT_EQ(page->right().bytesAvailable(), 0u);
    std::string response = drain(page->left(), 7);
    EXPECT_EQ(response.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
    EXPECT_EQ(response.find("200 OK"), std::string::npos);
    // Two pages return the same right side, so that object must not hold anything belonging to one
    // exchange.
    EXPECT_EQ(
        &page->right(),
        &QOV::BlockPage::createLYRBlockPage(helper, "u", *t, Verdict::block("T").record)->right());
}

TEST(BlockPageTemplate, MissingTemplateFailsTheFactory) {
    EngineTestEnvironment env;
    BlockpageConstructor::setTemplateDirectory("/nonexistent-template-dir");
    QOV::BusinessLogicHelper helper;
    QOV::SimpleTransaction t;
    // The failure must surface while the page is being made, before there is any output to send.
    EXPECT_THROW(QOV::BlockPage::createLYRBlockPage(helper, "u", t, Verdict::block("T").record),
                 QOV::WebEngineException);
    // Later tests in the same process build pages from this folder.
    BlockpageConstructor::setTemplateDirectory(ZELMOR_SOURCE_DIR "/resources/blockpage");
}
