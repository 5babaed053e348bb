// A Host field written on several lines is looked up as a server that accepts
// folded lines reads it: each fold one space. Were the fold's own blanks kept, the
// name looked up would not be the one the server is asked for.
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

struct FoldCase {
    const char* name;
    std::string request;
    std::string url;
};

class FoldedHostLookup : public ::testing::TestWithParam<FoldCase> {};

TEST_P(FoldedHostLookup, LooksUpTheHostAServerReads) {
    const FoldCase& c = GetParam();
    void* engine = newQOVWebEngine();
    Lookups lookups;
    QOVsetAddress(engine, "198.51.100.10");
    QOVregisterLYRUrlCallback(engine, &Lookups::onUrl, &lookups);
    EXPECT_EQ(QOVclientInput(engine, c.request.data(), c.request.size()), c.request.size());
    EXPECT_FALSE(QOVisBroken(engine));
    EXPECT_EQ(lookups.urls, std::vector<std::string>{c.url});
    deleteQOVWebEngine(engine);
}

INSTANTIATE_TEST_SUITE_P(
    Folds, FoldedHostLookup,
    ::testing::Values(FoldCase{"OneLine", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", "http://h/a"},
                      FoldCase{"TabFold", "GET /a HTTP/1.1\r\nHost: a.\r\n\texample.test\r\n\r\n",
                               "http://a. example.test/a"},
                      FoldCase{"BlanksAroundFold", "GET /a HTTP/1.1\r\nHost: h \t\r\n \t x\r\n\r\n",
                               "http://h x/a"},
                      FoldCase{"BareLineFeedAndPort",
                               "GET /a HTTP/1.1\r\nHost: h\n\tx: 8080\r\n\r\n", "http://h x/a"}),
    [](const ::testing::TestParamInfo<FoldCase>& info) { return info.param.name; });

}  // namespace
