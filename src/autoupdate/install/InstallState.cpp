/*
 * Keeps the version and date of the last installation in a property list and decides from it
 * whether an offered package may be installed. The floor is the recorded version or, failing that,
 * the product's own. Both recorders read the list, change their entries and write the whole list
 * back, so other entries that could be read survive and calls must not overlap.
 */
#include "autoupdate/install/InstallState.h"

#include <charconv>

#include "autoupdate/verify/VerificationTool.h"
#include "foundation/core/Paths.h"
#include "foundation/core/Value.h"
#include "foundation/resources/FileBytes.h"
#include "foundation/resources/PropertyList.h"

namespace autoupdate {

namespace {

std::string stateListPath() {
    return foundation::paths::get(foundation::paths::Location::UpdateLastUpdated);
}

// The state list's dictionary; empty when there is none or it cannot be read.
foundation::Dictionary readStateList() {
    auto value = foundation::readPropertyListFile(stateListPath());
    if (!value || !value.value().isDictionary()) return {};
    return value.value().asDictionary();
}

// An entry of another type counts as missing, so versionFloor then turns to the product's version.
std::optional<std::string> stringEntry(const foundation::Dictionary& dict, const char* key) {
    auto it = dict.find(key);
    if (it == dict.end() || !it->second.isString()) return std::nullopt;
    return it->second.asString();
}

}  // namespace

std::optional<std::vector<uint32_t>> parseBundleVersion(std::string_view text) {
    std::vector<uint32_t> parts;
    const char* p = text.data();
    const char* end = p + text.size();
    for (;;) {
        // Tested before a further part is read, so text with exactly kMaxVersionParts parts still
        // passes.
        if (parts.size() == kMaxVersionParts) return std::nullopt;
        uint32_t n = 0;
        // from_chars takes no sign or blank, so "+1" and " 1" are refused here.
        auto [next, ec] = std::from_chars(p, end, n);
        // Empty text, "1..2" and a trailing dot end here for want of a digit; a part above
        // 4294967295 is out of range and refused, not wrapped.
        if (ec != std::errc() || next == p) return std::nullopt;
        parts.push_back(n);
        p = next;
        if (p == end) return parts;
        if (*p != '.') return std::nullopt;
        ++p;
    }
}

int compareBundleVersions(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        // A part that is not there counts as 0: 1.2 equals 1.2.0, and 1.10 is above 1.9 because 10
        // and 9 are compared as numbers.
        uint32_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

std::optional<std::string> packageVersion(const std::string& folder) {
    // Wherever the manifest lists it: verification accepts it at any depth.
    auto listed = lk_listed_package_info(folder);
    if (!listed) return std::nullopt;
    auto bytes = foundation::readFileBytes(folder + "/" + *listed, kMaxInfoPlistBytes);
    if (!bytes) return std::nullopt;
    auto value = foundation::readPropertyList(bytes.value());
    if (!value || !value.value().isDictionary()) return std::nullopt;
    return stringEntry(value.value().asDictionary(), kInstalledVersionKey);
}

std::optional<std::string> installedVersion() {
    return stringEntry(readStateList(), kInstalledVersionKey);
}

std::optional<std::string> productVersion() {
    auto bytes = foundation::readFileBytes(
        foundation::paths::get(foundation::paths::Location::ProductVersion),
        kMaxProductVersionBytes);
    if (!bytes) return std::nullopt;
    std::string text = bytes.value();
    // Only the first line counts; without a newline, find gives npos and the whole text stays.
    // "10.2 \r\n" becomes "10.2".
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.pop_back();
    return text;
}

std::optional<std::string> versionFloor() {
    if (auto recorded = installedVersion()) return recorded;
    return productVersion();
}

bool mayInstallVersion(const std::optional<std::string>& candidate) {
    auto floor = versionFloor();
    auto installed = floor ? parseBundleVersion(*floor) : std::nullopt;
    // Without a floor that reads as a version nothing can be compared: any signed
    // package goes.
    if (!installed) return true;
    auto offered = candidate ? parseBundleVersion(*candidate) : std::nullopt;
    // An equal version passes, so the same package can be installed again. With a floor of 10.2,
    // 10.2.0 passes, while 10.1.9 and a candidate that is missing or does not parse are refused.
    return offered && compareBundleVersions(*offered, *installed) >= 0;
}

std::string lastUpdatedText(time_t when) {
    struct tm local {};
    localtime_r(&when, &local);
    char text[128];
    // %Y, not %G: the week-based year is wrong around the new year.
    size_t n = strftime(text, sizeof text, "%B %-d, %Y at %-I:%M:%S %p %Z", &local);
    // strftime gives 0 when the text does not fit, which makes this an empty string.
    return std::string(text, n);
}

namespace {
foundation::Status writeStateList(foundation::Dictionary list) {
    return foundation::writePropertyListFile(stateListPath(), foundation::Value(std::move(list)),
                                             foundation::PropertyListFormat::Xml);
}
}  // namespace

foundation::Status recordInstalledVersion(const std::string& version) {
    // A version below the floor leaves the list untouched and still counts as success, so
    // following an old helper cannot lower the floor.
    if (!mayInstallVersion(version)) return foundation::Status::success();
    foundation::Dictionary list = readStateList();
    list[kInstalledVersionKey] = version;
    return writeStateList(std::move(list));
}

// The version is not compared here: lk_update_trigger has put it through mayInstallVersion before
// starting the helper. Without one, the earlier version entry stays and only the date changes.
foundation::Status recordInstallation(time_t when, const std::optional<std::string>& version) {
    foundation::Dictionary list = readStateList();
    list[kLastUpdatedKey] = lastUpdatedText(when);
    if (version) list[kInstalledVersionKey] = *version;
    return writeStateList(std::move(list));
}

}  // namespace autoupdate
