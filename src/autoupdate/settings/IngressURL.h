// The product's web links (home page, threat descriptions, help by keyword) in the
// user's language, on the vendor's link service. Their host is a product
// identifier followed by the link-service domain.
//
// The domain, the two product identifiers and the installed edition are settings:
// the file kLinkSettingsFile in the Config location, "key = value" lines with the
// keys "link-domain", "standard-product", "brisa-product" and "edition"
// ("standard" or "brisa"). A missing key keeps its default (LinkSettings); a
// malformed file is logged and means the defaults.
//
// The user's language is the first of LANGUAGE (its first entry), LC_ALL,
// LC_MESSAGES and LANG that is set, up to its first '_', '.' or '@' ("fr_FR.UTF-8"
// gives "fr"); a supported code or a known language name is used, anything else
// gives "en".
#pragma once

#include <string>

namespace autoupdate {

inline constexpr const char* kLinkSettingsFile = "links.conf";

struct LinkSettings {
    std::string domain = ".help.zelmor.com";
    std::string standardProduct = "zav-mac";
    std::string brisaProduct = "zav-brisa-mac";
    bool brisaEdition = false;

    // The settings file's values over the defaults.
    static LinkSettings load(const std::string& path);
    // From the Config location, read once.
    static const LinkSettings& installed();
};

class DUXIngressURL {
  public:
    static std::string replacementString();
    static std::string homeFormatString(const LinkSettings& s = LinkSettings::installed());
    static std::string threatFormatString(const LinkSettings& s = LinkSettings::installed());
    static std::string languageCode();
    static std::string replaceLinkLanguage(const std::string& format);
    static std::string zelmorHome(const LinkSettings& s = LinkSettings::installed());
    static std::string productIdentifier(const LinkSettings& s = LinkSettings::installed());
    static std::string keywordURL(const std::string& keyword,
                                  const LinkSettings& s = LinkSettings::installed());
    static std::string brisaEditionInstallerHelpURLString(
        const LinkSettings& s = LinkSettings::installed());
    static std::string stringWithOriginal(const std::string& source, const std::string& target,
                                          const std::string& replacement);
    static std::string zelmorThreatDescription(const std::string& threatName,
                                               const LinkSettings& s = LinkSettings::installed());
};

}  // namespace autoupdate
