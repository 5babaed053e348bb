// The resource directory of the installed system: block-page texts, content-type
// rules and the localised .strings tables, laid out as
//
//     <directory>/<name>                         files the programs name themselves
//     <directory>/<lang>.lproj/<table>.strings   a language's texts
//     <directory>/Base.lproj/<table>.strings     the base texts, used where a
//                                                language lacks a table or a key
//
// The directory is the path table's Resources location, unless the environment
// variable ZELMOR_RESOURCES names another (tests point it at a fixture).
//
// A language tag may come from a network header, so a tag is used only when it is
// 1 to 35 characters of ASCII letters, digits, '-' and '_'; any other tag (e.g.
// "../x") selects nothing. Tables are read on first use and kept; a table that
// cannot be read or parsed counts as missing for the lookups (table() reports why).
// An instance may be used from several threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/resources/Result.h"
#include "foundation/resources/StringsTable.h"

namespace foundation {

inline constexpr const char* kResourcesVariable = "ZELMOR_RESOURCES";
inline constexpr size_t kMaxLanguageTagLength = 35;

// 1 to kMaxLanguageTagLength characters of ASCII letters, digits, '-' and '_'.
bool isValidLanguageTag(std::string_view tag);

class Resources {
  public:
    // The folder that holds the base tables.
    static constexpr const char* kBaseLanguage = "Base";

    explicit Resources(std::string directory);

    // The directory named by ZELMOR_RESOURCES when set and not empty, else the
    // installed one.
    static Resources fromEnvironment();

    const std::string& directory() const { return directory_; }

    // `name` inside the directory; `name` is chosen by the program, never taken
    // from outside input.
    std::string path(std::string_view name) const;

    // Whether <language>.lproj exists as a folder; false for an invalid tag.
    bool hasLanguage(std::string_view language) const;

    // The table <language>.lproj/<table>.strings, read once and kept. Fails for an
    // invalid tag or table name, a missing file, or a file that does not parse.
    Result<std::shared_ptr<const StringTable>> table(std::string_view table,
                                                     std::string_view language) const;

    // The text of `key` in that language's table only.
    std::optional<std::string> find(std::string_view table, std::string_view key,
                                    std::string_view language) const;

    // The text of `key` in the language's table, else in the base table, else the
    // key itself.
    std::string localizedString(std::string_view table, std::string_view key,
                                std::string_view language) const;

  private:
    std::string directory_;
    mutable std::mutex mutex_;
    // Parsed tables by file path; only files that exist and parse are kept, so the
    // map is bounded by the files in the directory, whatever tags callers pass.
    mutable std::map<std::string, std::shared_ptr<const StringTable>, std::less<>> tables_;
};

}  // namespace foundation
