/*
 * Answers both questions alike: the switch is tested first, so a check that is off never walks the
 * approved sites.
 */
#include "webd/sites/FilterSettings.h"

#include "webd/sites/ApprovedSites.h"

namespace webd {

bool FilterSettings::shouldCheckReputationForAddress(const std::string& address) {
    return reputationLookupEnabled && !isApprovedSite(allowedSites, address);
}

bool FilterSettings::shouldScanWebContentForAddress(const std::string& address) {
    return contentScanningEnabled && !isApprovedSite(allowedSites, address);
}

}  // namespace webd
