/*
 * Turns a language tag, a table name and a key into text by building a file path under one
 * directory, parsing that file on first use and keeping the result. Lookups run in layers:
 * localizedString() calls find(), which calls table(), where the cache is read and filled. Tag and
 * name are checked before they enter a path. The mutex guards only the map; the tables in it are
 * const and shared, so they are read without the lock.
 */
#include "foundation/resources/Resources.h"

#include <sys/stat.h>

#include <cstdlib>

#include "foundation/core/Paths.h"

namespace foundation {

bool isValidLanguageTag(std::string_view tag) {
    if (tag.empty() || tag.size() > kMaxLanguageTagLength) return false;
    for (char c : tag) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

namespace {

// Table names come from the programs, but they end up in a path all the same.
bool isValidTableName(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos && name != "." &&
           name != ".." && name.find('\0') == std::string_view::npos;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Trailing slashes are dropped and a lone "/" is kept: "/srv/res//" becomes "/srv/res", and path()
// then adds the one separator needed.
Resources::Resources(std::string directory) : directory_(std::move(directory)) {
    while (directory_.size() > 1 && directory_.back() == '/') directory_.pop_back();
}

Resources Resources::fromEnvironment() {
    const char* named = std::getenv(kResourcesVariable);
    if (named && *named) return Resources(named);
    return Resources(paths::get(paths::Location::Resources));
}

std::string Resources::path(std::string_view name) const {
    std::string p = directory_;
    if (p.empty() || p.back() != '/') p += '/';
    p += name;
    return p;
}

bool Resources::hasLanguage(std::string_view language) const {
    if (!isValidLanguageTag(language)) return false;
    return isDirectory(path(std::string(language) + ".lproj"));
}

Result<std::shared_ptr<const StringTable>> Resources::table(std::string_view table,
                                                            std::string_view language) const {
    using R = Result<std::shared_ptr<const StringTable>>;
    if (!isValidLanguageTag(language)) return R::failure("invalid language tag");
    if (!isValidTableName(table)) return R::failure("invalid table name");
    std::string file = path(std::string(language) + ".lproj/" + std::string(table) + ".strings");
    {
        std::lock_guard lock(mutex_);
        if (auto it = tables_.find(file); it != tables_.end()) return R::success(it->second);
    }
    // Parsed outside the lock; two threads may both parse a table once, harmlessly.
    Result<StringTable> parsed = readStringsFile(file);
    // A failure is not kept, so a missing table is looked for on disk again at the next call.
    if (!parsed) return R::failure(parsed.error());
    auto shared = std::make_shared<const StringTable>(std::move(parsed).value());
    std::lock_guard lock(mutex_);
    // If another thread stored the same file first, try_emplace keeps that entry and this copy is
    // dropped, so both callers share one table.
    return R::success(tables_.try_emplace(file, std::move(shared)).first->second);
}

std::optional<std::string> Resources::find(std::string_view tableName, std::string_view key,
                                           std::string_view language) const {
    auto t = table(tableName, language);
    if (!t) return std::nullopt;
    const StringTable& strings = *t.value();
    if (auto it = strings.find(key); it != strings.end()) return it->second;
    return std::nullopt;
}

std::string Resources::localizedString(std::string_view tableName, std::string_view key,
                                       std::string_view language) const {
    // An empty text counts as found, because the optional holds a value; an invalid tag, a missing
    // table and a missing key all fall through to the base table.
    if (auto text = find(tableName, key, language)) return *text;
    if (auto text = find(tableName, key, kBaseLanguage)) return *text;
    return std::string(key);
}

}  // namespace foundation
