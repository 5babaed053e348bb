// The web-protection settings that decide, per address, whether a proxy asks for a
// reputation lookup or a content scan: the two switches and the approved sites.
//
// A plain value: the daemon keeps the current one on its own loop and hands each relay
// loop a copy of every new one, so that a proxy's question is answered on the proxy's
// own loop without reaching across threads.
#pragma once

#include <string>
#include <vector>

#include "webd/FilterChecks.h"

namespace webd {

struct FilterSettings : FilterChecks {
    bool reputationLookupEnabled = false;
    bool contentScanningEnabled = false;
    std::vector<std::string> allowedSites;

    bool shouldCheckReputationForAddress(const std::string& address) override;
    bool shouldScanWebContentForAddress(const std::string& address) override;
};

}  // namespace webd
