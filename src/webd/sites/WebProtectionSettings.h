// The web-protection settings of the common preference domain, read from the settings
// server: whether reputation lookups are made, whether web content is scanned, and the
// approved sites.
//
// Threads: a reader belongs to the loop of the settings client it reads from.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/Value.h"
#include "services/ipc/KORGlobalSettingsClient.h"
#include "webd/sites/FilterSettings.h"

namespace webd {

inline constexpr const char* kWebProtectionFilteringEnabled = "WebProtectionFilteringEnabled";
inline constexpr const char* kWebProtectionScanningEnabled = "WebProtectionScanningEnabled";
inline constexpr const char* kWebProtectionApprovedSites = "WebProtectionApprovedSites";

// Whether a change of `key` changes the web-protection settings.
bool isWebProtectionSettingKey(const std::string& key);

// The approved sites of the server's answer for kWebProtectionApprovedSites: its texts,
// in their order. A value that is not text names no site and is passed over; an answer
// that is not an array names none.
std::vector<std::string> approvedSitesFrom(const foundation::Value& answer);

// Reads the three settings with asynchronous calls, one after the other, and hands them
// to `done` from the loop, or nothing when a read failed (no server, an exception, a
// switch that is not a boolean). `done` is never called from inside read(), nor once the
// reading was cancelled or the reader destroyed. One reading at a time: a new read()
// cancels the one under way.
class WebProtectionSettingsReader {
  public:
    using Done = std::function<void(std::optional<FilterSettings>)>;

    WebProtectionSettingsReader() = default;
    ~WebProtectionSettingsReader() { cancel(); }
    WebProtectionSettingsReader(const WebProtectionSettingsReader&) = delete;
    WebProtectionSettingsReader& operator=(const WebProtectionSettingsReader&) = delete;

    void read(KORGlobalSettingsClient& client, Done done);
    void cancel() { call_.cancel(); }

  private:
    ZelmorDistantObject::InvocationHandle call_;
};

}  // namespace webd
