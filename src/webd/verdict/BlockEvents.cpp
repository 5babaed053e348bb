/*
 * Flattens a verdict and the site and referrer of a blocked request into the named texts of one
 * block event.
 */
#include "webd/verdict/BlockEvents.h"

#include <string>

#include "webd/Uuid.h"

namespace webd {

namespace {

constexpr size_t kBlockEventIdLength = 25;

}  // namespace

JEBBlockEvent blockEventFor(const Verdict& verdict, std::string_view site,
                            std::string_view referrer) {
    // The rule ID is written in decimal: one that VerdictBridge read from the hexadecimal text
    // "1F" is 31 and is reported as "31".
    return JEBBlockEvent{
        {"detectionType", verdict.kind != VerdictKind::Content ? "url" : "content"},
        {"blockedSite", std::string(site)},
        {"referringURL", std::string(referrer)},
        // A content block carries no threat name: absent texts are reported empty.
        {"threatName", verdict.threatName.value_or("")},
        {"ruleID", std::to_string(static_cast<long>(verdict.ruleID))},
        {"action", "blocked"},
        {"idSource", "VIRURUZU"},
        {"ID", newUuidString().substr(0, kBlockEventIdLength)},
    };
}

}  // namespace webd
