/*
 * Builds web links by joining a product identifier, the link domain, a path and a language code.
 * Home and threat links start as a format string with a placeholder that replaceLinkLanguage
 * fills; keyword links are joined directly. The settings shared by calls that pass none are loaded
 * at first use and then stay fixed, while the language is looked up in the environment again for
 * each link. Home and threat links use the standard product as host, and keyword links follow the
 * installed edition.
 */
#include "autoupdate/settings/IngressURL.h"

#include <cstdlib>
#include <string_view>

#include "autoupdate/base/SettingFile.h"
#include "autoupdate/settings/Preferences.h"
#include "foundation/core/Paths.h"
#include "services/log/Logger.h"

namespace autoupdate {

namespace {
constexpr const char* kPlaceholder = "_??_";
constexpr const char* kInstallerErrorKeyword = "kormac.home.install.error";
constexpr std::string_view kSupported[] = {"en", "fr", "de", "ja", "es"};
struct LanguageName {
    std::string_view name;
    std::string_view code;
};
constexpr LanguageName kNames[] = {
    {"English", "en"}, {"German", "de"}, {"French", "fr"}, {"Spanish", "es"}, {"Japanese", "ja"}};

std::string preferredLanguage() {
    for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        // A variable that is set but empty counts as unset. The ':' in the cut set below takes the
        // first entry of a list, so "fr:de" gives "fr".
        if (!v || !*v) continue;
        std::string_view text = v;
        return std::string(text.substr(0, text.find_first_of(":_.@")));
    }
    // The empty text matches no code or name, so languageCode falls through to "en".
    return {};
}
}  // namespace

LinkSettings LinkSettings::load(const std::string& path) {
    LinkSettings s;
    bool missing = false;
    auto map = readSettingFile(
        path, {"link-domain", "standard-product", "brisa-product", "edition"}, missing);
    if (!map) {
        zelmor_process_log(ZELMOR_LEVEL_ERR, "%s: unreadable or malformed; using the default links",
                           path.c_str());
        // Nothing has been written to s yet, so this returns the plain defaults and not a mix.
        return s;
    }
    if (auto it = map->find("link-domain"); it != map->end()) s.domain = it->second;
    if (auto it = map->find("standard-product"); it != map->end()) s.standardProduct = it->second;
    if (auto it = map->find("brisa-product"); it != map->end()) s.brisaProduct = it->second;
    // The match is exact: a value other than "brisa" selects the standard edition without a
    // message.
    if (auto it = map->find("edition"); it != map->end()) s.brisaEdition = it->second == "brisa";
    return s;
}

const LinkSettings& LinkSettings::installed() {
    static const LinkSettings s =
        load(foundation::paths::under(foundation::paths::Location::Config, kLinkSettingsFile));
    return s;
}

std::string DUXIngressURL::replacementString() {
    return kPlaceholder;
}

std::string DUXIngressURL::homeFormatString(const LinkSettings& s) {
    return "http://" + s.standardProduct + s.domain + "/k/" + kPlaceholder + "/home";
}

std::string DUXIngressURL::threatFormatString(const LinkSettings& s) {
    return "http://" + s.standardProduct + s.domain + "/t/" + kPlaceholder + "/";
}

std::string DUXIngressURL::languageCode() {
    std::string preferred = preferredLanguage();
    // Comparison is case-sensitive. "German" fails here and gives "de" through the name table,
    // while "C" matches neither and gives "en".
    for (auto code : kSupported)
        if (preferred == code) return preferred;
    for (const auto& n : kNames)
        if (preferred == n.name) return std::string(n.code);
    return "en";
}

std::string DUXIngressURL::replaceLinkLanguage(const std::string& format) {
    size_t at = format.find(kPlaceholder);
    if (at == std::string::npos) return format;
    std::string rest = format.substr(at + std::string_view(kPlaceholder).size());
    // Only the first two pieces around the placeholder are kept.
    return format.substr(0, at) + languageCode() + rest.substr(0, rest.find(kPlaceholder));
}

std::string DUXIngressURL::zelmorHome(const LinkSettings& s) {
    return replaceLinkLanguage(homeFormatString(s));
}

std::string DUXIngressURL::productIdentifier(const LinkSettings& s) {
    return s.brisaEdition ? s.brisaProduct : s.standardProduct;
}

std::string DUXIngressURL::keywordURL(const std::string& keyword, const LinkSettings& s) {
    return "http://" + productIdentifier(s) + s.domain + "/k/" + languageCode() + "/" + keyword;
}

std::string DUXIngressURL::brisaEditionInstallerHelpURLString(const LinkSettings& s) {
    return keywordURL(kInstallerErrorKeyword, s);
}

std::string DUXIngressURL::stringWithOriginal(const std::string& source, const std::string& target,
                                              const std::string& replacement) {
    // An empty target would match at every position without moving pos forward, so the loop below
    // would never end.
    if (target.empty() || source.find(target) == std::string::npos) return source;
    std::string out;
    size_t pos = 0;
    // The search goes on in source, after the match, so a replacement that contains the target is
    // not replaced again.
    for (size_t at; (at = source.find(target, pos)) != std::string::npos; pos = at + target.size())
        out += source.substr(pos, at - pos) + replacement;
    return out + source.substr(pos);
}

std::string DUXIngressURL::zelmorThreatDescription(const std::string& threatName,
                                                   const LinkSettings& s) {
    // Escaping keeps '/', so slashes are turned into "%2F" afterwards to hold the name in one path
    // segment: "A/B c" becomes "A%2FB%20c". A name that cannot be escaped leaves the link ending
    // after the language.
    std::string escaped = urlWithPercentEscapes(threatName).value_or("");
    return replaceLinkLanguage(threatFormatString(s)) + stringWithOriginal(escaped, "/", "%2F");
}

}  // namespace autoupdate
