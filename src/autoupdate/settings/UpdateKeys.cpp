/*
 * Turns a settings text with two entries into a pair of 8-byte keys, accepting both or neither.
 * Parsing a text and loading a file share the same check, but only loading falls back to the
 * built-in pair. updateKeys loads once, at first use, and hands out that same pair for the life of
 * the process.
 */
#include "autoupdate/settings/UpdateKeys.h"

#include "autoupdate/base/SettingFile.h"
#include "foundation/core/Paths.h"
#include "services/log/Logger.h"

namespace autoupdate {

namespace {
constexpr std::string_view kCredentialKey = "credential-key";
constexpr std::string_view kCatalogueKey = "catalogue-key";

bool toKey(std::string_view text, Key8& out) {
    if (text.size() != out.size()) return false;
    for (size_t i = 0; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // Spaces, control characters and bytes above 0x7e are refused. out may be partly written
        // by then, so fromMap drops the whole pair.
        if (c < 0x21 || c > 0x7e) return false;
        out[i] = c;
    }
    return true;
}

std::optional<UpdateKeys> fromMap(const std::optional<SettingMap>& map) {
    // at() throws on an absent key, so a map with only one entry has to be refused before the
    // calls below.
    if (!map || map->size() != 2) return std::nullopt;
    UpdateKeys keys{};
    if (!toKey(map->at(std::string(kCredentialKey)), keys.credential) ||
        !toKey(map->at(std::string(kCatalogueKey)), keys.catalogue))
        return std::nullopt;
    return keys;
}
}  // namespace

const UpdateKeys& defaultUpdateKeys() {
    static const UpdateKeys keys{{'Q', 'W', '2', '4', 'M', 'K', 'X', 'N'},
                                 {'Z', 'L', 'C', '4', 'T', '9', 'Q', 'B'}};
    return keys;
}

std::optional<UpdateKeys> parseUpdateKeys(std::string_view text) {
    return fromMap(parseSettingText(text, {kCredentialKey, kCatalogueKey}));
}

UpdateKeys loadUpdateKeys(const std::string& path) {
    bool missing = false;
    auto map = readSettingFile(path, {kCredentialKey, kCatalogueKey}, missing);
    // Tested before the map, so that an installation without the file logs no error.
    if (missing) return defaultUpdateKeys();
    auto keys = fromMap(map);
    if (!keys) {
        zelmor_process_log(ZELMOR_LEVEL_ERR, "%s: unreadable or malformed; using the built-in keys",
                           path.c_str());
        return defaultUpdateKeys();
    }
    return *keys;
}

const UpdateKeys& updateKeys() {
    static const UpdateKeys keys = loadUpdateKeys(
        foundation::paths::under(foundation::paths::Location::Config, kUpdateKeysFile));
    return keys;
}

}  // namespace autoupdate
