/*
 * Feeds small settings texts to parseThreatInfoHost and compares the host it returns, nullopt
 * standing for no usable name. The last ThreatInfoHost line decides even when its value is
 * refused: ok.example followed by "bad host" gives nothing, not ok.example.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "foundation/core/ThreatInfoHost.h"

using foundation::parseThreatInfoHost;

TEST(ThreatInfoHost, SettingLines) {
    struct Case {
        const char* text;
        std::optional<std::string> host;
    } cases[] = {
        {"ThreatInfoHost = threats.example.org\n", "threats.example.org"},
        {"# ThreatInfoHost = commented.example\n\tThreatInfoHost=t.example\r\n", "t.example"},
        {"Other = x\n", std::nullopt},
        {"", std::nullopt},
        {"ThreatInfoHost = a.example\nThreatInfoHost = b.example", "b.example"},
        // Written into links: anything but a plain host name is refused.
        {"ThreatInfoHost = evil.example/\"><script>\n", std::nullopt},
        {"ThreatInfoHost = user@host.example\n", std::nullopt},
        {"ThreatInfoHost = \n", std::nullopt},
        {"ThreatInfoHost = -lead.example\n", std::nullopt},
        {"ThreatInfoHost = ok.example\nThreatInfoHost = bad host\n", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseThreatInfoHost(c.text), c.host) << c.text;
    // The letter 'a' is allowed in a host name, so it is the length that gets this one refused.
    EXPECT_EQ(parseThreatInfoHost("ThreatInfoHost = " + std::string(254, 'a')), std::nullopt);
}
