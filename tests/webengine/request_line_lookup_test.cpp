// The URL looked up for a request is the one a server reads from its request
// line, whatever separators the line uses between its words, and from its Host,
// however that is folded over lines (a server that accepts folds reads each as
// one space; were the fold's own blanks kept, another name would be looked up).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webengine/qov_web_engine.h"

namespace {

struct Lookups {
    std::vector<std::string> urls;
    static bool onUrl(void* context, uint32_t, const char* url, bool) {
        static_cast<Lookups*>(context)->urls.emplace_back(url);
        return false;  // no verdict will come: nothing waits for one
    }
};

struct LineCase {
    const char* name;
    std::string requests;
    std::vector<std::string> urls;
};

class RequestLineLookup : public ::testing::TestWithParam<LineCase> {};

TEST_P(RequestLineLookup, LooksUpTheTargetAServerReads) {
    const LineCase& c = GetParam();
    void* engine = newQOVWebEngine();
    Lookups lookups;
    QOVsetAddress(engine, "198.51.100.10");
    QOVregisterLYRUrlCallback(engine, &Lookups::onUrl, &lookups);
    EXPECT_EQ(QOVclientInput(engine, c.requests.data(), c.requests.size()), c.requests.size());
    EXPECT_FALSE(QOVisBroken(engine));
    EXPECT_EQ(lookups.urls, c.urls);
    deleteQOVWebEngine(engine);
}

INSTANTIATE_TEST_SUITE_P(
    Separators, RequestLineLookup,
    ::testing::Values(
        LineCase{"Spaces", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", {"http://h/a"}},
        LineCase{"TabAndRuns", "GET\t/a  \tHTTP/1.1\r\nHost: h\r\n\r\n", {"http://h/a"}},
        LineCase{"VerticalTabAndTab", "GET\v/b\tHTTP/1.1\r\nHost: h\r\n\r\n", {"http://h/b"}},
        LineCase{"FormFeed", "GET\f/c\fHTTP/1.1\r\nHost: h\r\n\r\n", {"http://h/c"}},
        LineCase{"SecondOfAPipeline",
                 "EGT /a HTTP/1.1\r\nHost: h\r\n\r\nGET\v/b\tHTTP/1.1\r\nHost: h\r\n\r\n",
                 {"http://h/a", "http://h/b"}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    HostFolds, RequestLineLookup,
    ::testing::Values(LineCase{"TabFold",
                               "GET /a HTTP/1.1\r\nHost: a.\r\n\texample.test\r\n\r\n",
                               {"http://a. example.test/a"}},
                      LineCase{"BlanksAroundFold",
                               "GET /a HTTP/1.1\r\nHost: h \t\r\n \t x\r\n\r\n",
                               {"http://h x/a"}},
                      LineCase{"BareLineFeedAndPort",
                               "GET /a HTTP/1.1\r\nHost: h\n\tx: 8080\r\n\r\n",
                               {"http://h x/a"}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

// A spelling a server reads as another path is looked up as that path: escaped
// letters and dots decoded, escapes' hex in upper case, dot segments removed; a path
// with an encoded separator is looked up a second time as servers that decode it read it.
INSTANTIATE_TEST_SUITE_P(
    EncodedSpellings, RequestLineLookup,
    ::testing::Values(LineCase{"EscapedLetter",
                               "GET /%62locked/page.html HTTP/1.1\r\nHost: h\r\n\r\n",
                               {"http://h/blocked/page.html"}},
                      LineCase{"EscapedDots",
                               "GET /x/%2e%2E/blocked/page.html HTTP/1.1\r\nHost: h\r\n\r\n",
                               {"http://h/blocked/page.html"}},
                      LineCase{"EncodedSlash",
                               "GET /blocked%2fpage.html HTTP/1.1\r\nHost: h\r\n\r\n",
                               {"http://h/blocked%2Fpage.html", "http://h/blocked/page.html"}},
                      LineCase{"EncodedSlashBeforeDots",
                               "GET /blocked%2Fx/../page.html HTTP/1.1\r\nHost: h\r\n\r\n",
                               {"http://h/page.html", "http://h/blocked/page.html"}},
                      LineCase{"EncodedBackslash",
                               "GET /blocked%5Cpage.html HTTP/1.1\r\nHost: h\r\n\r\n",
                               {"http://h/blocked%5Cpage.html", "http://h/blocked/page.html"}},
                      LineCase{"HostCase",
                               "GET /a HTTP/1.1\r\nHost: Shop.EXAMPLE\r\n\r\n",
                               {"http://shop.example/a"}},
                      LineCase{"AbsoluteForm",
                               "GET HTTP://H/a/../%62 HTTP/1.1\r\nHost: h\r\n\r\n",
                               {"http://h/b"}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

}  // namespace
