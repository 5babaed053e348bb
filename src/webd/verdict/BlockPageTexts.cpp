/*
 * Finds a block page's text by trying language folders in the order of the browser's list, then
 * the base table, then the key itself, and copies a text into a buffer of fixed size. The lookup
 * goes over the list twice, whole codes first and shortened ones after, so an exact match late in
 * the list beats a shortened one early in it.
 */
#include "webd/verdict/BlockPageTexts.h"

#include <cstring>
#include <optional>
#include <vector>

#include "foundation/core/Utf8.h"

namespace webd {

namespace {

constexpr const char* kBlockPagesTable = "blockpages";
constexpr const char* kMissingTranslation = ".";

}  // namespace

std::string transcodeLanguageCode(const std::string& code) {
    if (code == "zh-CN") return "zh_hans";
    if (code == "zh-TW") return "zh-hant";
    std::string out = code;
    for (char& c : out)
        if (c == '-') c = '_';
    return out;
}

std::string blockPageText(const foundation::Resources& resources, const std::string& languages,
                          const std::string& key) {
    std::vector<std::string> elements;
    size_t start = 0;
    for (;;) {
        size_t comma = languages.find(',', start);
        // "de,en-GB" gives "de" and "en-GB"; an empty list still gives one empty element.
        elements.push_back(
            languages.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    auto lookIn = [&](const std::string& folder) -> std::optional<std::string> {
        if (!resources.hasLanguage(folder)) return std::nullopt;
        auto found = resources.find(kBlockPagesTable, key, folder);
        if (!found || *found == kMissingTranslation) return std::nullopt;
        return found;
    };
    for (const std::string& element : elements)
        if (auto found = lookIn(transcodeLanguageCode(element))) return *found;
    for (const std::string& element : elements) {
        size_t dash = element.find('-');
        // Exactly one "-" is required: "pt-BR" is retried as "pt", while "en" has nothing to cut
        // off and "zh-Hans-CN" is passed over.
        if (dash == std::string::npos || element.find('-', dash + 1) != std::string::npos) continue;
        if (auto found = lookIn(element.substr(0, dash))) return *found;
    }
    return resources.find(kBlockPagesTable, key, foundation::Resources::kBaseLanguage)
        .value_or(key);
}

size_t copyBlockPageText(const std::string& text, char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    // The engine uses exactly the count returned: no terminator inside it and no
    // character cut in half.
    std::string cut = foundation::utf8Prefix(text, size - 1);
    // One byte was held back for the terminator: with a size of 8, at most 7 bytes are copied.
    std::memcpy(buffer, cut.data(), cut.size());
    buffer[cut.size()] = '\0';
    return cut.size();
}

}  // namespace webd
