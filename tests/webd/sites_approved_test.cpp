// Approved-site matching on its own: the entries of the web-protection settings against
// URLs and dotted addresses, as the daemon asks before each lookup or scan.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webd/sites/ApprovedSites.h"

namespace webd {
namespace {

TEST(ApprovedSites, RangeComponents) {
    struct Case {
        const char* text;
        bool ok;
        const char* address;
        uint32_t prefix;
    } cases[] = {
        {"10.0.0.0/8", true, "10.0.0.0", 8},
        {"10.0.0.1", true, "10.0.0.1", 32},
        {"10.0.0.1/", true, "10.0.0.1", 32},
        {"10.0.0.0/0", true, "10.0.0.0", 0},
        {"10.0.0.0/32", true, "10.0.0.0", 32},
        {"10.1", true, "10.0.0.1", 32},  // the short form inet_aton reads
        {"0x0a.0.0.1/16", true, "10.0.0.1", 16},
        {"10.0.0.0/8/1", false, nullptr, 0},
        {"not.an.address/8", false, nullptr, 0},
        // A mistyped prefix is refused instead of trusting every address.
        {"10.0.0.0/x", false, nullptr, 0},
        {"10.0.0.0/-8", false, nullptr, 0},
        {"10.0.0.0/+8", false, nullptr, 0},
        {"10.0.0.0/33", false, nullptr, 0},
        {"10.0.0.0/008", false, nullptr, 0},
        {"10.0.0.0/8x", false, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t address = 0, prefix = 99;
        ASSERT_EQ(componentsForIPv4Range(c.text, &address, &prefix), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(address, inet_addr(c.address));
        EXPECT_EQ(prefix, c.prefix);
    }
    EXPECT_TRUE(componentsForIPv4Range("10.0.0.0/8", nullptr, nullptr));
}

TEST(ApprovedSites, SubnetMatch) {
    EXPECT_TRUE(isInSubnetRange("10.1.2.3", "10.0.0.0/8"));
    EXPECT_FALSE(isInSubnetRange("10.1.2.3", "10.0.0.0/16"));
    EXPECT_TRUE(isInSubnetRange("203.0.113.9", "0.0.0.0/0"));
    EXPECT_TRUE(isInSubnetRange("10.1.2.3", "10.1.2.3"));
    EXPECT_FALSE(isInSubnetRange("10.1.2.4", "10.1.2.3"));
    EXPECT_FALSE(isInSubnetRange("host", "10.0.0.0/8"));
    EXPECT_EQ(QOVIPv4SubnetRangeMatch(inet_addr("1.2.3.4"), inet_addr("9.9.9.9"), 0), 1);
    EXPECT_EQ(QOVIPv4SubnetRangeMatch(inet_addr("1.2.3.4"), inet_addr("1.2.3.4"), 33), 0);
    EXPECT_EQ(QOVIPv4SubnetRangeMatch(inet_addr("1.2.3.4"), inet_addr("1.2.3.5"), 31), 1);
    EXPECT_EQ(QOVIPv4SubnetRangeMatch(inet_addr("1.2.3.4"), inet_addr("1.2.3.5"), 32), 0);
}

TEST(ApprovedSites, Entries) {
    struct Case {
        const char* entry;
        const char* address;
        bool host, base, equivalent;
    } cases[] = {
        {"a.b.c", "http://a.b.c/x", true, true, true},
        // Whole host names compare without case, base-domain labels with it, so an
        // entry in another case covers its own host and none of its subdomains.
        {"A.B.C", "http://a.b.c/x", true, false, true},
        {"B.C", "http://a.b.c/x", false, false, false},
        {"b.c", "http://a.B.c/x", false, false, false},
        {"b.c", "https://a.b.c:8443/", false, true, true},
        {"b.c", "http://b.c", true, true, true},
        {"b.c", "http://xb.c/", false, false, false},
        {"x.a.b.c", "http://a.b.c/", false, false, false},
        {"user.b.c", "http://user@host.b.c/", false, false, false},
        // A dotted IPv4 text is not a URL: only the range test can match it.
        {"10.1.2.3", "10.1.2.3", false, false, true},
        {"10.0.0.0/8", "10.1.2.3", false, false, true},
        {"b.c", "b.c", false, false, false},
        {"10.0.0.0/8", "http://10.1.2.3/", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " vs " + c.address);
        EXPECT_EQ(isEqualToHostName(c.entry, c.address), c.host);
        EXPECT_EQ(isBaseDomainForHost(c.entry, c.address), c.base);
        EXPECT_EQ(isNetworkEquivalentTo(c.entry, c.address), c.equivalent);
    }
}

// A list covers an address when any one entry does, whatever its place; an empty list
// covers nothing.
TEST(ApprovedSites, ListCoversWhatAnyEntryCovers) {
    const std::vector<std::string> sites = {"A.B.C", "10.0.0.0/8", "example.org"};
    struct Case {
        const char* address;
        bool approved;
    } cases[] = {
        {"http://a.b.c/x", true},
        {"http://x.a.b.c/", false},
        {"10.200.0.1", true},
        {"11.0.0.1", false},
        {"https://www.example.org/", true},
        {"https://example.org.evil.test/", false},
        {"http://10.0.0.1/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(isApprovedSite(sites, c.address), c.approved);
        EXPECT_FALSE(isApprovedSite({}, c.address));
    }
}

}  // namespace
}  // namespace webd
