// The update state list on any bytes: the version it records keeps older updates
// out, and recording an installation must keep whatever else the list holds. The
// input's first line is the version a package offers, the next 8 bytes the time of
// an installation, the rest the state list file (a property list in any form).
//
// Besides "no crash", each answer is checked against an independent reckoning:
// - the recorded version is the list's "CFBundleVersion" when that is text;
// - where the list records a version, a package may replace it exactly when its own
//   version is one (1 to 8 dotted decimal numbers below 2^32) not older than the
//   recorded one, missing parts counting as 0;
// - recording a version writes it exactly when it may replace the recorded one;
//   recording an installation writes its date and version; both keep every other
//   key of the list, and a text value as it was.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autoupdate/install/InstallState.h"
#include "common/QuietLog.h"
#include "common/ScratchDir.h"
#include "foundation/core/Paths.h"
#include "foundation/resources/PropertyList.h"

using namespace autoupdate;
using foundation::Dictionary;
namespace paths = foundation::paths;

namespace {

const std::string& listPath() {
    static const std::string path = [] {
        std::string dir = fuzz::makeScratchDir("state");
        setenv(paths::kRootVariable, dir.c_str(), 1);
        std::string p = paths::get(paths::Location::UpdateLastUpdated);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        return p;
    }();
    return path;
}

void writeList(std::string_view bytes) {
    FILE* f = std::fopen(listPath().c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
    std::fclose(f);
}

std::optional<Dictionary> readList() {
    auto v = foundation::readPropertyListFile(listPath());
    if (!v || !v.value().isDictionary()) return std::nullopt;
    return v.value().asDictionary();
}

std::optional<std::string> text(const std::optional<Dictionary>& d, const char* key) {
    if (!d) return std::nullopt;
    auto it = d->find(key);
    if (it == d->end() || !it->second.isString()) return std::nullopt;
    return it->second.asString();
}

// Dotted decimal numbers below 2^32, one to eight of them.
std::optional<std::vector<uint64_t>> version(std::string_view v) {
    std::vector<uint64_t> parts;
    size_t at = 0;
    for (;;) {
        size_t end = v.find('.', at);
        std::string_view part = v.substr(at, end == std::string_view::npos ? end : end - at);
        if (part.empty()) return std::nullopt;
        uint64_t n = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<uint64_t>(c - '0');
            if (n > UINT32_MAX) return std::nullopt;  // leading zeros are no bound
        }
        parts.push_back(n);
        if (parts.size() > kMaxVersionParts) return std::nullopt;
        if (end == std::string_view::npos) return parts;
        at = end + 1;
    }
}

bool notOlder(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return true;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    abort();
}

// Every key of `before` but `changed` is still there, a text as it was.
void keptOthers(const std::optional<Dictionary>& before, const std::optional<Dictionary>& after,
                std::initializer_list<const char*> changed) {
    if (!before) return;
    if (!after) fail("the state list is gone after a record");
    for (const auto& [key, value] : *before) {
        bool ours = false;
        for (const char* c : changed) ours |= key == c;
        if (ours) continue;
        auto it = after->find(key);
        if (it == after->end()) fail("a key of the state list lost");
        if (value.isString() && it->second != value) fail("a text of the state list changed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLog();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t line = input.find('\n');
    // A package's version is the text of its signed Info.plist: printable here.
    std::string candidate;
    for (char c : input.substr(0, line))
        if (c >= 0x20 && c < 0x7f) candidate += c;
    input = line == std::string_view::npos ? "" : input.substr(line + 1);
    int64_t when = 0;
    std::memcpy(&when, input.data(), std::min(input.size(), sizeof when));
    input.remove_prefix(std::min(input.size(), sizeof when));

    writeList(input);
    std::optional<Dictionary> before = readList();
    std::optional<std::string> recorded = text(before, kInstalledVersionKey);
    if (installedVersion() != recorded) fail("the recorded version misread");

    auto offered = version(candidate);
    auto installed = recorded ? version(*recorded) : std::nullopt;
    if (auto parsed = parseBundleVersion(candidate);
        parsed.has_value() != offered.has_value() ||
        (parsed && !std::equal(parsed->begin(), parsed->end(), offered->begin(), offered->end())))
        fail("a version misread");
    bool may = mayInstallVersion(candidate);
    // Where nothing usable is recorded, what may be installed is not the list's to say.
    if (installed && may != (offered && notOlder(*offered, *installed)))
        fail(may ? "an older version may replace the recorded one"
                 : "a version not older than the recorded one refused");

    if (!recordInstalledVersion(candidate)) return 0;
    std::optional<Dictionary> after = readList();
    keptOthers(before, after, {kInstalledVersionKey});
    if (installed) {
        std::optional<std::string> now = text(after, kInstalledVersionKey);
        if (now != (may ? candidate : *recorded)) fail("the version recorded wrongly");
    }

    time_t at = static_cast<time_t>(when);
    if (!recordInstallation(at, candidate)) return 0;
    std::optional<Dictionary> last = readList();
    keptOthers(after ? after : before, last, {kInstalledVersionKey, kLastUpdatedKey});
    if (text(last, kInstalledVersionKey) != candidate ||
        text(last, kLastUpdatedKey) != lastUpdatedText(at))
        fail("an installation recorded wrongly");
    return 0;
}
