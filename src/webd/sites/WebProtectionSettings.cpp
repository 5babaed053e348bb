/*
 * Gathers the web-protection settings into one FilterSettings through a chain of asynchronous
 * calls, each later one made from the reply handler of the one before. The two switches travel
 * along the chain as captured values, and the caller hears nothing until the sites have come too,
 * so a failed step yields nothing rather than a half-filled result. The client is captured by
 * reference and must outlive the reading.
 */
#include "webd/sites/WebProtectionSettings.h"

#include <utility>

namespace webd {

namespace {

using Reply = ZelmorDistantObject::Reply;

// No server answers nil without an exception; a served switch is always a boolean.
bool switchFailed(const Reply& r) {
    return r.exception.has_value() || !r.value.isBool();
}

}  // namespace

bool isWebProtectionSettingKey(const std::string& key) {
    return key == kWebProtectionFilteringEnabled || key == kWebProtectionScanningEnabled ||
           key == kWebProtectionApprovedSites;
}

std::vector<std::string> approvedSitesFrom(const foundation::Value& answer) {
    std::vector<std::string> sites;
    if (!answer.isArray()) return sites;
    for (const auto& v : answer.asArray())
        if (v.isString()) sites.push_back(v.asString());
    return sites;
}

void WebProtectionSettingsReader::read(KORGlobalSettingsClient& client, Done done) {
    cancel();
    // Each step's handle replaces the last, so that cancel() reaches the step under way.
    call_ = client.invokeAsync(
        "boolForKey:", {std::string(kWebProtectionFilteringEnabled)},
        [this, &client, done = std::move(done)](Reply filtering) mutable {
            // Returning here leaves the later calls unmade, so `done` gets its single answer from
            // the step that failed.
            if (switchFailed(filtering)) return done(std::nullopt);
            call_ = client.invokeAsync(
                "boolForKey:", {std::string(kWebProtectionScanningEnabled)},
                [this, &client, done = std::move(done),
                 f = filtering.value.asBool()](Reply scanning) mutable {
                    if (switchFailed(scanning)) return done(std::nullopt);
                    call_ = client.invokeAsync(
                        "arrayForKey:", {std::string(kWebProtectionApprovedSites)},
                        [done = std::move(done), f, s = scanning.value.asBool()](Reply sites) {
                            // Only an exception fails this step: an answer that is not an array
                            // gives an empty list, and the reading still succeeds.
                            if (sites.exception) return done(std::nullopt);
                            FilterSettings settings;
                            settings.reputationLookupEnabled = f;
                            settings.contentScanningEnabled = s;
                            settings.allowedSites = approvedSitesFrom(sites.value);
                            done(std::move(settings));
                        });
                });
        });
}

}  // namespace webd
