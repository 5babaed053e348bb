// The text of a block page: the HTML template (head, style, script and body), its
// placeholders and what fills them, the translation of its texts into the client's
// preferred languages and the HTML escaping of values that come from the network.
// The HTTP framing, the delivery and the report of the block are BlockPage's.
//
// Where the template comes from: four files, "head.html", "style.html",
// "script.html" and "body.html", in the directory "blockpage" of the path table's
// Resources location (foundation::paths, under the root prefix ZELMOR_ROOT; the
// source tree keeps them in resources/blockpage/). setTemplateDirectory() points the
// engine elsewhere, as tests do. A template that cannot be read makes the page
// factory throw: the blocked answer then stays held instead of passing.
//
// The texts come through the translate callback: the daemon looks the keys up in
// its "blockpages" tables (resources/<language>.lproj/blockpages.strings, the
// base texts in Base.lproj); a key without a translation shows as itself.
//
// Filling: every placeholder step replaces all its occurrences in the page as the
// earlier steps left it, so a placeholder that a translation brings in is filled
// when its own step comes later. Values from the network (the blocked URL, the
// threat name and the link made from it) are inserted once and never read again
// as template text, so that a URL holding "{BLOCKED_SOURCE}" shows as it was sent
// and the page grows only linearly with it.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "webengine/flow/ScanServices.h"
#include "webengine/flow/Transaction.h"
#include "webengine/qov_web_engine.h"

// A page under construction: pieces of template text, in which later placeholder
// steps still search, and inserted values, which they never search.
class BlockPageText {
  public:
    static BlockPageText templateText(std::string text);
    static BlockPageText value(std::string text);

    // Replaces every occurrence of `from` in the template pieces by `to`; what `to`
    // brings is not searched again by this call.
    void replace(const std::string& from, const BlockPageText& to);
    std::string str() const;

  private:
    struct Piece {
        std::string text;
        bool isValue;
    };
    void append(const Piece& piece);
    std::vector<Piece> m_pieces;
};

class BlockpageConstructor {
  public:
    static constexpr const char* kProductFortalis = "web protection";
    static constexpr const char* kDisplayStyleHidden = "none";
    static constexpr const char* kFallbackThreatName = "Sus/PageGen-Q";
    static constexpr const char* kReputationPageType = "BLOCK_LYR_FAILURE";
    static constexpr const char* kContentPageType = "BLOCK_SCAN";
    static constexpr const char* kFeedbackType = "site";

    BlockpageConstructor(QOV::ScanServices& services, const std::string& languages);

    BlockpageConstructor& operator<<(const std::string& text);

    // The translation of key, or the key itself when there is none.
    std::string translate(const std::string& key);

    static std::string getLanguage(const QOV::Transaction& transaction);
    static std::string getReferer(const QOV::Transaction& transaction);
    static std::string getUrl(const QOV::Transaction& transaction);
    static std::string substitute(const std::string& text, const std::string& from,
                                  const std::string& to);
    static std::string escapeHTMLTags(const std::string& s);
    static std::string formatThreatUrl(const std::string& name);

    void formatCommonFields(BlockPageText& page, const std::string& escapedUrl);
    void formatLYRRiskBlock(BlockPageText& page, const std::string& escapedUrl,
                            const std::string& threatName);
    void formatScan(BlockPageText& page, const std::string& threatName);

    std::string bodyReputation(const std::string& url, const ScanResults& verdict);
    std::string bodyContent(const std::string& url, const ScanResults& verdict);

    // Appends the head, style, script and body templates, in this order.
    void appendTemplate();

    // Process-wide settings, made at start-up before connections are served.
    static void setTemplateDirectory(const std::string& directory);
    static std::string templateDirectory();
    static void setThreatInfoHost(const std::string& host);
    static std::string threatInfoHost();

  private:
    BlockPageText threatLink(const std::string& escapedName);
    // The steps both kinds of page share, in their order; they differ in the page
    // type, what is shown as blocked and the keys of the title and the message.
    void formatBlock(BlockPageText& page, const char* pageType, const std::string& source,
                     const char* titleKey, const char* messageKey, const std::string& escapedName);

    std::ostringstream m_text;
    QOV::ScanServices& m_services;
    std::string m_languages;
};

// The client's Accept-Language value as a comma-separated list of tags: tags
// without a weight first, in the order given, then weighted tags by falling weight.
std::string getPreferredLanguages(const std::string& value);
