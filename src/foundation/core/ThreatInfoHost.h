// The host of the threat-information pages that the block page and the scanner's
// closing advice link to: one setting for both, so that they always agree.
//
// The setting is the "ThreatInfoHost = <host>" line of the shared setting file
// kSharedSettingsFile in the Config location. The host must be a plain host name
// (letters, digits, '-' and '.', at most kMaxHostLength characters) because it is
// written into links; a missing file, a missing line or an unusable value means
// kDefaultThreatInfoHost.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace foundation {

inline constexpr const char* kSharedSettingsFile = "zelmor.conf";
// Under a reserved name, so that an unconfigured system never links to a domain that
// somebody else may own.
inline constexpr const char* kDefaultThreatInfoHost = "www.zelmor.example";
inline constexpr size_t kMaxHostLength = 253;

// The setting, read once per process.
const std::string& threatInfoHost();

// The host named by the setting file's text; nullopt when it names none or names
// an unusable one.
std::optional<std::string> parseThreatInfoHost(std::string_view text);

}  // namespace foundation
