// The update daemon's two ways into the system log, on the services logger:
//
// - the daemon's client (identity and facility kAutoUpdateIdentity), which carries
//   the English copies of log entries and the catalogue's refusals; a text of
//   several lines becomes one message per non-empty line;
// - the classic one under kClassicIdentity, for the few notices written before or
//   without that client (a preference file deleted, the client not open).
//
// Both are safe to call from any thread.
#pragma once

#include <string_view>

namespace autoupdate {

inline constexpr const char* kAutoUpdateIdentity = "com.zelmor.autoupdate";
inline constexpr const char* kClassicIdentity = "ZelmorAutoUpdate";
inline constexpr const char* kClassicFacility = "daemon";

// One message per non-empty line of `text` on the daemon's client.
void asl_log_separate_lines(int level, std::string_view text);

// One message under the classic identity.
void logClassic(int level, std::string_view text);

}  // namespace autoupdate
