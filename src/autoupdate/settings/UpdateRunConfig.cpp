/*
 * Turns the product's property list into an UpdateConfiguration and derives the run's folders from
 * the update cache path. readUpdateConfiguration works all or nothing: it fills a local
 * configuration key by key and hands it out after the last check, so a caller sees no half-read
 * one. lk_update_init applies it to the installed file and turns its failure text into a Result.
 */
#include "autoupdate/settings/UpdateRunConfig.h"

#include "autoupdate/settings/UpdateRunUrl.h"
#include "foundation/core/Paths.h"
#include "foundation/resources/FileBytes.h"
#include "foundation/resources/PropertyList.h"

namespace autoupdate {

namespace {
constexpr size_t kMaxConfigurationBytes = 1 << 20;
}  // namespace

// restart has to be set before restartIndex, which is built from it: with a cache of "/c" the
// index becomes "/c/Download/rstrtidx.txt".
UpdateFolders UpdateFolders::installed() {
    std::string cache = foundation::paths::get(foundation::paths::Location::UpdateCache);
    UpdateFolders f;
    f.cache = cache;
    f.mirror = cache + "/CID";
    f.restart = cache + "/Download";
    f.restartIndex = f.restart + "/" + kRestartIndexName;
    f.temporary = cache + "/.com.zelmor.wob.tmp.XXXXXX";
    return f;
}

std::optional<UpdateConfiguration> readUpdateConfiguration(const std::string& file,
                                                           std::string& failure) {
    auto bytes = foundation::readFileBytes(file, kMaxConfigurationBytes);
    if (!bytes) {
        failure = "lk_update_init CFURLCreateDataAndPropertiesFromResource";
        return std::nullopt;
    }
    auto plist = foundation::readPropertyList(bytes.value());
    if (!plist) {
        failure = "lk_update_init CFPropertyListCreateFromXMLData";
        return std::nullopt;
    }
    if (!plist.value().isDictionary()) {
        failure = "lk_update_init: CFGetTypeID failed";
        return std::nullopt;
    }
    const foundation::Dictionary& d = plist.value().asDictionary();
    // Set in advance for the plain returns below: a missing key or a value of another type needs
    // no text of its own.
    failure = "lk_update_init: CFDictionaryGetValue failed";
    UpdateConfiguration c;
    auto guids = d.find("GUIDs");
    if (guids == d.end() || !guids->second.isArray()) return std::nullopt;
    // An empty array passes and leaves productIds empty; vendorConfiguration falls back to its
    // default product for an empty list.
    for (const auto& id : guids->second.asArray()) {
        if (!id.isString()) return std::nullopt;
        c.productIds.push_back(id.asString());
    }
    struct Text {
        const char* key;
        std::string* field;
    } texts[] = {{"Updater", &c.installer},   {"Package", &c.package},
                 {"URL", &c.vendorUrl},       {"CID", &c.path},
                 {"Catalog", &c.catalogFile}, {"Server", &c.redirectFile}};
    for (const auto& t : texts) {
        auto v = d.find(t.key);
        if (v == d.end() || !v->second.isString()) return std::nullopt;
        *t.field = v->second.asString();
        // Checked inside the loop, so the first bad entry in table order decides the text: with
        // "Package" missing and a malformed "URL" the dictionary text is returned. An empty "CID"
        // passes, an empty "URL" does not.
        if (t.field == &c.vendorUrl && !parseUrl(c.vendorUrl)) {
            failure = "lk_update_init: CFURLCreateWithString failed";
            return std::nullopt;
        }
    }
    failure.clear();
    return c;
}

foundation::Result<UpdateConfiguration> lk_update_init() {
    std::string failure;
    auto c = readUpdateConfiguration(
        foundation::paths::get(foundation::paths::Location::UpdateProductInfo), failure);
    if (!c) return foundation::Result<UpdateConfiguration>::failure(failure);
    return foundation::Result<UpdateConfiguration>::success(std::move(*c));
}

}  // namespace autoupdate
