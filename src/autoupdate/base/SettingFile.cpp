/*
 * Turns setting text into a map in one pass and gives up on the whole text at the first bad line,
 * so callers get no half-read settings. readSettingFile settles a missing file first, then reads
 * the bytes and hands them to parseSettingText.
 */
#include "autoupdate/base/SettingFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "foundation/resources/FileBytes.h"

namespace autoupdate {

namespace {
std::string_view trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}
}  // namespace

std::optional<SettingMap> parseSettingText(std::string_view text,
                                           std::initializer_list<std::string_view> known) {
    SettingMap out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        // The first '=' splits the line, so "a = b=c" gives key "a" and value "b=c"; a value may
        // be empty.
        std::string_view key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        if (std::find(known.begin(), known.end(), key) == known.end()) return std::nullopt;
        // A key given twice keeps its last value.
        out[std::string(key)] = std::string(value);
    }
    return out;
}

std::optional<SettingMap> readSettingFile(const std::string& path,
                                          std::initializer_list<std::string_view> known,
                                          bool& missing) {
    struct stat st {};
    // lstat looks at the link itself, so a dangling link does not count as missing.
    missing = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    if (missing) return SettingMap{};
    auto bytes = foundation::readFileBytes(path, kMaxSettingFileBytes);
    if (!bytes) return std::nullopt;
    return parseSettingText(bytes.value(), known);
}

}  // namespace autoupdate
