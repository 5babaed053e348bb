// The web-protection settings as the server's answers give them, without a server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webd/sites/WebProtectionSettings.h"

namespace webd {
namespace {

using foundation::Array;
using foundation::Value;

TEST(WebProtectionSettings, ApprovedSitesAreTheAnswersTexts) {
    using Sites = std::vector<std::string>;
    struct Case {
        const char* name;
        Value answer;
        Sites sites;
    } cases[] = {
        {"texts in order", Array{std::string("b.c"), std::string("10.0.0.0/8")},
         Sites{"b.c", "10.0.0.0/8"}},
        // A value that is not text names no site; the texts around it still count.
        {"other values passed over",
         Array{int64_t{10}, std::string("a.b.c"), Array{std::string("x.y")}, true, std::string("")},
         Sites{"a.b.c", ""}},
        {"nil", nullptr, Sites{}},
        {"not an array", std::string("b.c"), Sites{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(approvedSitesFrom(c.answer), c.sites);
    }
}

TEST(WebProtectionSettings, TheThreeKeysAreFollowed) {
    for (const char* key : {kWebProtectionFilteringEnabled, kWebProtectionScanningEnabled,
                            kWebProtectionApprovedSites})
        EXPECT_TRUE(isWebProtectionSettingKey(key)) << key;
    for (const char* key : {"SomethingElse", "", "webprotectionfilteringenabled"})
        EXPECT_FALSE(isWebProtectionSettingKey(key)) << key;
}

}  // namespace
}  // namespace webd
