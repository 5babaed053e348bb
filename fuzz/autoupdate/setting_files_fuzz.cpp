// The update daemon's "key = value" setting files on any text: the reader itself,
// the update keys (update-keys.conf) and the web-link settings (links.conf), each
// read from a file as the daemon reads them.
//
// Besides "no crash": what the reader takes comes back the same from its own
// rendering; keys taken are 8 printable characters each, as the file wrote them;
// and whatever the link settings hold, a link keeps no language placeholder and a
// threat name is escaped into printable text without '/'.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "autoupdate/base/SettingFile.h"
#include "autoupdate/settings/IngressURL.h"
#include "autoupdate/settings/UpdateKeys.h"
#include "common/QuietLog.h"
#include "common/ScratchDir.h"

using namespace autoupdate;

namespace {

const std::string& scratchFile() {
    static const std::string path = [] {
        return fuzz::makeScratchDir("settings") + "/settings.conf";
    }();
    return path;
}

void writeFile(const std::string& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        abort();
    ::close(fd);
}

std::string render(const SettingMap& map) {
    std::string text;
    for (const auto& [k, v] : map) text += k + " = " + v + "\n";
    return text;
}

void checkReader(std::string_view text) {
    static const std::initializer_list<std::string_view> kKnown = {
        "credential-key",   "catalogue-key", "link-domain",
        "standard-product", "brisa-product", "edition"};
    auto map = parseSettingText(text, kKnown);
    if (!map) return;
    for (const auto& [k, v] : *map) {
        bool known = false;
        for (auto name : kKnown) known |= k == name;
        if (!known || v.find('\n') != std::string::npos) abort();
        constexpr std::string_view kBlanks = " \t\r";
        if (!v.empty() && (kBlanks.find(v.front()) != std::string_view::npos ||
                           kBlanks.find(v.back()) != std::string_view::npos))
            abort();
    }
    auto again = parseSettingText(render(*map), kKnown);
    if (!again || *again != *map) abort();
}

void checkKeys(std::string_view text, const std::string& path) {
    auto keys = parseUpdateKeys(text);
    UpdateKeys loaded = loadUpdateKeys(path);
    if (!keys) {
        // A file that does not parse means the built-in keys, never a half-read one.
        if (text.size() <= kMaxSettingFileBytes &&
            (loaded.credential != defaultUpdateKeys().credential ||
             loaded.catalogue != defaultUpdateKeys().catalogue))
            abort();
        return;
    }
    for (const Key8* k : {&keys->credential, &keys->catalogue})
        for (uint8_t c : *k)
            if (c < 0x21 || c > 0x7e) abort();
    std::string rendered =
        "credential-key = " + std::string(keys->credential.begin(), keys->credential.end()) +
        "\ncatalogue-key = " + std::string(keys->catalogue.begin(), keys->catalogue.end()) + "\n";
    auto again = parseUpdateKeys(rendered);
    if (!again || again->credential != keys->credential || again->catalogue != keys->catalogue)
        abort();
    if (text.size() <= kMaxSettingFileBytes &&
        (loaded.credential != keys->credential || loaded.catalogue != keys->catalogue))
        abort();
}

void checkLinks(std::string_view text, const std::string& path) {
    LinkSettings s = LinkSettings::load(path);
    std::string home = DUXIngressURL::zelmorHome(s);
    std::string threat(text.substr(0, text.find('\n')));
    std::string description = DUXIngressURL::zelmorThreatDescription(threat, s);
    if (home.find(DUXIngressURL::replacementString()) != std::string::npos) abort();
    std::string prefix = DUXIngressURL::replaceLinkLanguage(DUXIngressURL::threatFormatString(s));
    if (description.compare(0, prefix.size(), prefix) != 0) abort();
    std::string_view name = std::string_view(description).substr(prefix.size());
    for (size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c <= 0x20 || c >= 0x7f || c == '/') abort();
        if (c == '%' && (i + 2 >= name.size() || !isxdigit(name[i + 1]) || !isxdigit(name[i + 2])))
            abort();
    }
    DUXIngressURL::brisaEditionInstallerHelpURLString(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLog();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string& path = scratchFile();
    writeFile(path, text);
    checkReader(text);
    checkKeys(text, path);
    checkLinks(text, path);
    return 0;
}
