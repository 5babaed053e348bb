// Small "key = value" setting files of the update daemon (update-keys.conf,
// links.conf): one setting a line, blank lines and lines starting with '#'
// ignored, blanks around keys and values trimmed.
//
// A file that is missing answers an empty map; one that cannot be read, is larger
// than kMaxSettingFileBytes, holds a line without '=' or a key outside `known`
// answers nullopt, and the caller falls back to its built-in values (after logging).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace autoupdate {

inline constexpr size_t kMaxSettingFileBytes = 16 * 1024;

using SettingMap = std::map<std::string, std::string, std::less<>>;

// Parses the text of a setting file.
std::optional<SettingMap> parseSettingText(std::string_view text,
                                           std::initializer_list<std::string_view> known);

// Reads and parses `path`; `missing` is set when the file does not exist.
std::optional<SettingMap> readSettingFile(const std::string& path,
                                          std::initializer_list<std::string_view> known,
                                          bool& missing);

}  // namespace autoupdate
