/*
 * Turns HTML templates, translations and a verdict into the body of a block page. A caller
 * constructs it with the client's languages, appends the template and then asks for one of the two
 * bodies; each body call works on a copy of the gathered text. BlockPageText keeps template text,
 * where placeholders are still looked for, apart from inserted values, where they are not, so a
 * URL or threat name cannot bring in placeholders of its own. Template directory and threat host
 * are process-wide settings behind one mutex. The end of the code turns an Accept-Language value
 * into the ordered list used for translation.
 */
#include "webengine/blockpage/BlockpageConstructor.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_set>

#include "foundation/core/Paths.h"
#include "foundation/core/ThreatInfoHost.h"
#include "services/log/Logger.h"
#include "webengine/base/StringUtil.h"
#include "webengine/base/WebEngineException.h"

namespace {

struct EscapePair {
    char character;
    const char* entity;
};
constexpr EscapePair kEscapeData[] = {
    {'"', "&quot;"}, {'&', "&amp;"}, {'\'', "&apos;"}, {'<', "&lt;"}, {'>', "&gt;"},
};

constexpr const char* kThreatLinkTemplate =
    " <span class=\"url\"><a href=\"{THREAT_URL}\" target=\"_blank\">{THREAT_NAME}</a></span> ";

// The parts are joined in this order to form one document.
constexpr const char* kTemplateFiles[] = {"head.html", "style.html", "script.html", "body.html"};
// A template file is a few kilobytes; anything far larger is not ours.
constexpr std::streamsize kMaxTemplateBytes = 256 * 1024;

// The line that the debug output of getPreferredLanguages names.
constexpr int kPreferredLanguagesLine = 115;

// The lock covers both strings; the accessors return copies made while holding it.
struct Settings {
    std::mutex lock;
    std::string templateDirectory;  // empty: the path table's location
    std::string threatInfoHost = foundation::threatInfoHost();
};

Settings& settings() {
    static Settings* s = new Settings;  // process-wide, never destroyed
    return *s;
}

std::string readTemplate(const std::string& directory, const char* name) {
    std::string path = directory + "/" + name;
    std::ifstream in(path, std::ios::binary);
    std::string text;
    if (in) {
        text.resize(size_t(kMaxTemplateBytes) + 1);
        // One byte more than the limit is asked for. A file of exactly 262144 bytes falls short of
        // that and sets eof, while a larger one fills the request and is refused below.
        in.read(text.data(), kMaxTemplateBytes + 1);
        text.resize(size_t(in.gcount()));
    }
    // A file that could not be opened never reaches eof, so it throws here as well; an empty file
    // passes as empty text.
    if (!in.eof() || text.size() > size_t(kMaxTemplateBytes))
        throw QOV::WebEngineException("Block page template unreadable: " + path);
    return text;
}

std::string threatNameOf(const ScanResults& verdict) {
    return verdict.threatName ? verdict.threatName : "";
}

// The name a page shows, escaped; a verdict without one shows the fallback.
std::string escapedThreatName(const std::string& threatName) {
    return BlockpageConstructor::escapeHTMLTags(
        threatName.empty() ? BlockpageConstructor::kFallbackThreatName : threatName);
}

}  // namespace

// ---- BlockPageText

BlockPageText BlockPageText::templateText(std::string text) {
    BlockPageText t;
    t.m_pieces.push_back({std::move(text), false});
    return t;
}

BlockPageText BlockPageText::value(std::string text) {
    BlockPageText t;
    t.m_pieces.push_back({std::move(text), true});
    return t;
}

void BlockPageText::append(const Piece& piece) {
    // Dropping empty pieces keeps an empty value from standing between two template pieces and
    // stopping them from being joined.
    if (piece.text.empty()) return;
    // Neighbouring template pieces are one text, as a placeholder may span them.
    if (!piece.isValue && !m_pieces.empty() && !m_pieces.back().isValue)
        m_pieces.back().text += piece.text;
    else
        m_pieces.push_back(piece);
}

// Rebuilds the piece list with each occurrence of from exchanged for the pieces of to. Replacing
// {X} in "a{X}b" by the value "v" gives three pieces, a, v and b; replacing it by template text
// gives the single piece "avb", open to later replacements.
void BlockPageText::replace(const std::string& from, const BlockPageText& to) {
    // An empty search text would match at the same place for ever.
    if (from.empty()) return;
    BlockPageText result;
    for (const Piece& piece : m_pieces) {
        // A value passes through unsearched, so a URL that contains "{PRODUCT}" is shown as
        // written.
        if (piece.isValue) {
            result.append(piece);
            continue;
        }
        size_t begin = 0;
        for (size_t at = piece.text.find(from); at != std::string::npos;
             at = piece.text.find(from, begin)) {
            result.append({piece.text.substr(begin, at - begin), false});
            for (const Piece& inserted : to.m_pieces) result.append(inserted);
            // The search goes on behind the match in the old text, so what was just inserted is
            // not searched again in this call, even if it contains from.
            begin = at + from.size();
        }
        result.append({piece.text.substr(begin), false});
    }
    m_pieces = std::move(result.m_pieces);
}

std::string BlockPageText::str() const {
    std::string s;
    for (const Piece& piece : m_pieces) s += piece.text;
    return s;
}

// ---- BlockpageConstructor

BlockpageConstructor::BlockpageConstructor(QOV::ScanServices& services,
                                           const std::string& languages)
    : m_services(services), m_languages(languages) {}

BlockpageConstructor& BlockpageConstructor::operator<<(const std::string& text) {
    m_text << text;
    return *this;
}

// Falls back to the key itself, so a missing translation leaves a readable name on the page
// instead of preventing it.
std::string BlockpageConstructor::translate(const std::string& key) {
    try {
        return m_services.translate(m_languages, key);
    } catch (const QOV::WebEngineException&) {
        return key;
    }
}

// An empty result stands for no stated preference: the request is absent, has no such field, or
// cannot be had from this transaction.
std::string BlockpageConstructor::getLanguage(const QOV::Transaction& transaction) {
    try {
        const QOV::Message* request = transaction.getRequest();
        if (request && request->hasField("Accept-Language"))
            return getPreferredLanguages(request->getFieldValue("Accept-Language"));
    } catch (const QOV::WebEngineException&) {
    }
    return {};
}

std::string BlockpageConstructor::getReferer(const QOV::Transaction& transaction) {
    try {
        const QOV::Message* request = transaction.getRequest();
        if (request) return request->getFieldValue("referer");
    } catch (const QOV::WebEngineException&) {
    }
    return {};
}

std::string BlockpageConstructor::getUrl(const QOV::Transaction& transaction) {
    try {
        // The string is made while the URI returned by getUri is still alive.
        return std::string(transaction.getUri().fullUri());
    } catch (const QOV::WebEngineException&) {
        return {};
    }
}

std::string BlockpageConstructor::substitute(const std::string& text, const std::string& from,
                                             const std::string& to) {
    BlockPageText page = BlockPageText::templateText(text);
    page.replace(from, BlockPageText::templateText(to));
    return page.str();
}

// Works in one pass over the input, so the ampersand of an entity just written is not escaped
// again. A second call on the result would do that: "<" becomes "&lt;" and then "&amp;lt;".
// Callers therefore escape each text once.
std::string BlockpageConstructor::escapeHTMLTags(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        const char* entity = nullptr;
        for (const auto& pair : kEscapeData)
            if (pair.character == c) entity = pair.entity;
        if (entity)
            out += entity;
        else
            out += c;
    }
    return out;
}

std::string BlockpageConstructor::formatThreatUrl(const std::string& name) {
    // The name goes in as given; threatLink passes it already escaped, since the result lands
    // inside a quoted attribute.
    return "http://" + threatInfoHost() + "/t/" + "en" + "/" + name;
}

// Fills the placeholders common to both kinds of page. Translations go in as template text, so a
// placeholder inside one is still filled by a replacement that runs later, such as {PRODUCT} in
// formatBlock.
void BlockpageConstructor::formatCommonFields(BlockPageText& page, const std::string& escapedUrl) {
    auto tr = [this](const std::string& key) {
        return BlockPageText::templateText(translate(key));
    };
    page.replace("{BLOCKED_URL}", BlockPageText::value(escapedUrl));
    page.replace("{TRANSLATED_LOCATION}", tr("TRANSLATED_LOCATION"));
    page.replace("{TRANSLATED_SUBMIT_TITLE}", tr("TRANSLATED_SUBMIT_BUTTON"));
    page.replace("{FEEDBACK_TYPE}", BlockPageText::value(kFeedbackType));
    for (const char* key :
         {"TRANSLATED_PRE_SUBMIT_REQUEST_COMMENT", "TRANSLATED_SUBMIT_REQUEST_COMMENT",
          "TRANSLATED_SUBMIT_BUTTON", "TRANSLATED_BACK_BUTTON", "TRANSLATED_RETURN_INSTRUCTIONS",
          "TRANSLATED_TELL_US_MESSAGE"})
        page.replace(std::string("{") + key + "}", tr(key));
}

// The link's markup stays template text while name and address become values, so the tags work as
// HTML and the name is closed to further replacement.
BlockPageText BlockpageConstructor::threatLink(const std::string& escapedName) {
    BlockPageText link = BlockPageText::templateText(kThreatLinkTemplate);
    link.replace("{THREAT_NAME}", BlockPageText::value(escapedName));
    link.replace("{THREAT_URL}", BlockPageText::value(formatThreatUrl(escapedName)));
    return link;
}

// Fills what differs between the two kinds of page. source and escapedName must arrive escaped, as
// nothing here does it.
void BlockpageConstructor::formatBlock(BlockPageText& page, const char* pageType,
                                       const std::string& source, const char* titleKey,
                                       const char* messageKey, const std::string& escapedName) {
    page.replace("{BLOCK_PAGE_TYPE}", BlockPageText::value(pageType));
    page.replace("{FEEDBACK_DISPLAY_STYLE}", BlockPageText::value(kDisplayStyleHidden));
    page.replace("{BLOCKED_SOURCE}", BlockPageText::value(source));
    BlockPageText title = BlockPageText::templateText(translate(titleKey));
    page.replace("{TRANSLATED_PAGE_TITLE}", title);
    page.replace("{TRANSLATED_TITLE}", title);
    BlockPageText message = BlockPageText::templateText(translate(messageKey));
    // The link is put into the message before the message goes into the page, so only this text's
    // {THREAT_AND_LINK} is exchanged.
    message.replace("{THREAT_AND_LINK}", threatLink(escapedName));
    page.replace("{TRANSLATED_BLOCK_MESSAGE}", message);
    // Comes last, so that a {PRODUCT} inside the translated title or message, by now part of the
    // page, is filled too.
    page.replace("{PRODUCT}", BlockPageText::templateText(translate(kProductFortalis)));
}

void BlockpageConstructor::formatLYRRiskBlock(BlockPageText& page, const std::string& escapedUrl,
                                              const std::string& threatName) {
    // A reputation page names the URL as the blocked source; a content page names the threat in
    // that place.
    formatBlock(page, kReputationPageType, escapedUrl, "TRANSLATED_RISK_TITLE",
                "TRANSLATED_RISK_MESSAGE", escapedThreatName(threatName));
}

void BlockpageConstructor::formatScan(BlockPageText& page, const std::string& threatName) {
    std::string name = escapedThreatName(threatName);
    formatBlock(page, kContentPageType, name, "TRANSLATED_SCAN_TITLE", "TRANSLATED_SCAN_MESSAGE",
                name);
}

std::string BlockpageConstructor::bodyReputation(const std::string& url,
                                                 const ScanResults& verdict) {
    BlockPageText page = BlockPageText::templateText(m_text.str());
    // Escaped once here and used for both the common fields and the source.
    std::string escapedUrl = escapeHTMLTags(url);
    formatCommonFields(page, escapedUrl);
    formatLYRRiskBlock(page, escapedUrl, threatNameOf(verdict));
    return page.str();
}

std::string BlockpageConstructor::bodyContent(const std::string& url, const ScanResults& verdict) {
    BlockPageText page = BlockPageText::templateText(m_text.str());
    formatCommonFields(page, escapeHTMLTags(url));
    formatScan(page, threatNameOf(verdict));
    return page.str();
}

void BlockpageConstructor::appendTemplate() {
    // Read once, so all parts come from one directory even if the setting changes meanwhile.
    std::string directory = templateDirectory();
    for (const char* name : kTemplateFiles) *this << readTemplate(directory, name);
}

void BlockpageConstructor::setTemplateDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> guard(settings().lock);
    // An empty directory brings back the default location.
    settings().templateDirectory = directory;
}

std::string BlockpageConstructor::templateDirectory() {
    {
        std::lock_guard<std::mutex> guard(settings().lock);
        // The copy for the caller is made before the guard lets go, and the block ends the lock
        // before the path table is asked.
        if (!settings().templateDirectory.empty()) return settings().templateDirectory;
    }
    return foundation::paths::under(foundation::paths::Location::Resources, "blockpage");
}

void BlockpageConstructor::setThreatInfoHost(const std::string& host) {
    std::lock_guard<std::mutex> guard(settings().lock);
    settings().threatInfoHost = host;
}

std::string BlockpageConstructor::threatInfoHost() {
    std::lock_guard<std::mutex> guard(settings().lock);
    return settings().threatInfoHost;
}

// ---- Accept-Language

namespace {

// Collects language tags in order of preference. Tags without a weight go straight to list,
// weighted ones wait in the map sorted from the highest weight down, and listed keeps a tag from
// appearing twice.
struct LanguageOrder {
    std::vector<std::string> list;
    std::unordered_set<std::string> listed;
    std::map<float, std::string, std::greater<float>> weighted;

    void appendTag(const std::string& tag) {
        // insert reports true only for a tag not seen before.
        if (listed.insert(tag).second) list.push_back(tag);
    }

    void addItem(const std::string& piece) {
        // Without a semicolon find gives npos and the whole piece is the tag; "de;q=0.8" gives
        // "de", and the part after the equals sign gives 0.8.
        std::string tag = QOV::StringUtil::strip(piece.substr(0, piece.find(';')));
        if (listed.count(tag)) return;
        size_t equals = piece.find('=');
        if (equals == std::string::npos) {
            appendTag(tag);
            return;
        }
        std::string number = piece.substr(equals + 1);
        float weight = std::strtof(number.c_str(), nullptr);
        // A weight that is no number orders nowhere: read it as 0.
        if (std::isnan(weight)) weight = 0;
        weighted[weight] = tag;
    }
};

}  // namespace

// Orders the tags so that unweighted ones come first, as written, followed by the weighted ones.
// "fr;q=0.5, en-US, de;q=0.8" becomes "en-US,de,fr".
std::string getPreferredLanguages(const std::string& value) {
    LanguageOrder order;
    size_t begin = 0;
    for (;;) {
        size_t comma = value.find(',', begin);
        order.addItem(
            value.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
        // The piece behind the last comma, or the whole value if there is none, has been added by
        // now.
        if (comma == std::string::npos) break;
        begin = comma + 1;
    }
    // Runs after all pieces are read, so a tag that also appeared without a weight keeps its
    // earlier place and is skipped here.
    for (const auto& entry : order.weighted) order.appendTag(entry.second);

    std::string result;
    for (size_t i = 0; i < order.list.size(); ++i) {
        if (i) result += ',';
        result += order.list[i];
    }
    // The header comes from the client, so it is escaped to keep the message on one line.
    std::string line = "XDBGOUT: Accept-Language: '" + QOV::StringUtil::escapeForLog(value) +
                       "' converted to '" + QOV::StringUtil::escapeForLog(result) + "' [" +
                       "getPreferredLanguages:" + __FILE__ + "(" +
                       std::to_string(kPreferredLanguagesLine) + ")";
    // Passed as an argument to "%s", so percent signs in the header are not read as format
    // directives.
    zelmor_log(nullptr, ZELMOR_LEVEL_DEBUG, "%s", line.c_str());
    return result;
}
