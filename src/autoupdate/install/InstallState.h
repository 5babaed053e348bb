// The update state list (the path table's UpdateLastUpdated): when this machine was
// last updated ("LastUpdated", a date text) and which package version that update
// installed ("CFBundleVersion", taken from the package's signed Info.plist).
//
// The version is what keeps an older update out: catalogue and manifest carry no
// version or expiry, so an update that was once validly signed would otherwise
// install again whenever a server serves it. A server that keeps serving the update
// already installed (withholding newer ones) cannot be told from one with nothing
// new.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autoupdate/verify/VerificationTool.h"
#include "foundation/resources/Result.h"

namespace autoupdate {

inline constexpr const char* kLastUpdatedKey = "LastUpdated";
inline constexpr const char* kInstalledVersionKey = "CFBundleVersion";
// The package's Info.plist at the top of an update folder, where publishers put it;
// the manifest may list it deeper too, and its version is read wherever it is listed
// (packageVersion).
inline constexpr const char* kPackageInfoPath = kPackageInfoMarker;
// A version has at most this many dotted parts; longer texts are not versions.
inline constexpr size_t kMaxVersionParts = 8;
inline constexpr size_t kMaxInfoPlistBytes = 1024 * 1024;

// "1.10.2" as {1, 10, 2}: one to kMaxVersionParts decimal numbers (each below
// 2^32) joined by single dots; anything else is nullopt.
std::optional<std::vector<uint32_t>> parseBundleVersion(std::string_view text);

// <0, 0, >0 as `a` is older than, the same as or newer than `b`; missing trailing
// parts count as 0 ("1.2" equals "1.2.0").
int compareBundleVersions(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);

// The "CFBundleVersion" of the package's Info.plist in the update folder `folder`,
// the one its manifest lists (lk_listed_package_info); nullopt when there is none,
// or it cannot be read, is no property list or holds no such string.
std::optional<std::string> packageVersion(const std::string& folder);

// The installed product's version file (the path table's ProductVersion) holds at
// most this much: one version and a line break.
inline constexpr size_t kMaxProductVersionBytes = 256;

// The version recorded in the state list; nullopt when there is none (no list yet,
// an unreadable list, or a list without the key).
std::optional<std::string> installedVersion();

// The installed product's own version: the version file the package ships and an
// installed update replaces, its first line without trailing blanks; nullopt when
// it is missing, unreadable or longer than kMaxProductVersionBytes.
std::optional<std::string> productVersion();

// The oldest version a package may have: the version the state list records or,
// before this daemon has recorded one (the first update, or the first after the
// state was purged), the installed product's own version.
std::optional<std::string> versionFloor();

// True when `candidate` may be installed: there is no floor (or it is no version),
// or `candidate` is a version not older than versionFloor().
bool mayInstallVersion(const std::optional<std::string>& candidate);

// "December 17, 2026 at 8:35:42 AM UTC": the long date and long time of `when`,
// local time, calendar year.
std::string lastUpdatedText(time_t when);

// Records `version` as installed, other keys of the list kept, unless the list
// holds a newer one; for an installation seen finished after a restart, which
// leaves "LastUpdated" as it was.
foundation::Status recordInstalledVersion(const std::string& version);

// Records a finished installation: "LastUpdated" = lastUpdatedText(when) and, when
// known, "CFBundleVersion" = `version`, other keys of the list kept. The list is
// replaced atomically (temporary file in the same folder, flushed, renamed).
foundation::Status recordInstallation(time_t when, const std::optional<std::string>& version);

}  // namespace autoupdate
