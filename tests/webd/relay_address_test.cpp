/*
 * Checks two address helpers: one tells whether text is a private IPv4 address, the other turns
 * raw socket address bytes into text. The second is given structures built in place, along with
 * lengths and families it has to refuse.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

#include "webd/relay/SocketAddressData.h"

namespace webd {
namespace {

TEST(RelayAddress, PrivateAddresses) {
    struct Case {
        const char* text;
        bool isPrivate;
    } cases[] = {
        {"10.0.0.1", true},       {"127.0.0.1", true},   {"172.16.0.1", true},
        {"172.31.255.255", true}, {"172.32.0.1", false}, {"192.168.1.10", true},
        {"192.169.0.1", false},   {"8.8.8.8", false},    {"localhost", false},
        {"::1", false},           {"", false},
    };
    // The two 172 rows on either side of the edge show that the second number may go up to 31 but
    // not 32. Names, IPv6 text and empty text count as not private, so even localhost and ::1 give
    // false.
    for (const Case& c : cases) EXPECT_EQ(isPrivateIPv4Address(c.text), c.isPrivate) << c.text;
}

TEST(RelayAddress, ConnectionAddressData) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(443);
    inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
    EXPECT_EQ(addressStringForConnectionAddressData(&v4, sizeof v4), "192.0.2.7");

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
    EXPECT_EQ(addressStringForConnectionAddressData(&v6, sizeof v6), "2001:db8::1");

    EXPECT_EQ(addressStringForConnectionAddressData(nullptr, 0), std::nullopt);
    EXPECT_EQ(addressStringForConnectionAddressData(&v4, 4), std::nullopt);  // cut short
    // This length lies between the sizes of the two structures, so an IPv4 address needs only its
    // own size and a larger count is accepted.
    EXPECT_EQ(addressStringForConnectionAddressData(&v4, sizeof v6 - 1), "192.0.2.7");
    v4.sin_family = AF_UNIX;
    EXPECT_EQ(addressStringForConnectionAddressData(&v4, sizeof v4), std::nullopt);
}

}  // namespace
}  // namespace webd
