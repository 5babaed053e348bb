/*
 * Supplies the host name used in links, from the shared setting file or from the default. The
 * first call of threatInfoHost reads the file, passes its text to the parser and keeps the answer;
 * later calls touch no file, so an edited setting takes effect only in a new process.
 */
#include "foundation/core/ThreatInfoHost.h"

#include <fstream>

#include "foundation/core/Paths.h"

namespace foundation {

namespace {

constexpr std::string_view kSettingName = "ThreatInfoHost";
// The shared setting file holds a few lines; anything far larger is not ours.
constexpr std::streamsize kMaxSettingsBytes = 64 * 1024;

// A carriage return is cut at the end only, so lines ending in CR LF read like those ending in LF.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool isHostName(std::string_view host) {
    if (host.empty() || host.size() > kMaxHostLength) return false;
    if (host.front() == '.' || host.front() == '-') return false;
    // Explicit ranges keep the test independent of the locale. A value such as "host:80" is
    // refused whole, for its ':'.
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string readSetting() {
    std::ifstream in(paths::under(paths::Location::Config, kSharedSettingsFile), std::ios::binary);
    if (!in) return kDefaultThreatInfoHost;
    std::string text(size_t(kMaxSettingsBytes), '\0');
    in.read(text.data(), kMaxSettingsBytes);
    // A file shorter than the buffer puts the stream in a failed state, so the count of bytes read
    // is used, not the stream's state.
    text.resize(size_t(in.gcount()));
    return parseThreatInfoHost(text).value_or(kDefaultThreatInfoHost);
}

}  // namespace

std::optional<std::string> parseThreatInfoHost(std::string_view text) {
    std::optional<std::string> found;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        // npos needs its own case: npos + 1 wraps to 0, and the loop would read the last line
        // forever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || trim(line.substr(0, eq)) != kSettingName) continue;
        std::string_view value = trim(line.substr(eq + 1));
        // The last line that names the setting holds, as in the other setting files.
        found = isHostName(value) ? std::optional<std::string>(value) : std::nullopt;
    }
    return found;
}

const std::string& threatInfoHost() {
    static const std::string host = readSetting();
    return host;
}

}  // namespace foundation
