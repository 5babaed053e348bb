#include "foundation/resources/Resources.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/core/Paths.h"
#include "foundation/resources/TempDir.h"

namespace foundation {
namespace {

using testing_resources::TempDir;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A resource directory "res" with a base table, a German table lacking one key, a
// French folder without the table, and a table outside the directory that a path in
// a language tag would reach.
class ResourcesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.write("res/Base.lproj/blockpages.strings",
                   "\"Title\" = \"Access denied\";\n\"Reason\" = \"Dangerous site\";\n");
        dir_.write("res/de.lproj/blockpages.strings", "\"Title\" = \"Zugriff verweigert\";\n");
        dir_.write("res/fr.lproj/other.strings", "\"Title\" = \"Autre\";\n");
        dir_.write("x.lproj/blockpages.strings", "\"Title\" = \"outside\";\n");
        dir_.write("res/broken.lproj/blockpages.strings", "\"Title\" = \"no semicolon\"\n");
    }
    std::string root() const { return dir_ / "res"; }
    TempDir dir_;
};

TEST_F(ResourcesTest, LanguageTableThenBaseThenKey) {
    Resources r(root());
    struct Case {
        const char* language;
        const char* key;
        const char* text;
    } cases[] = {
        {"de", "Title", "Zugriff verweigert"},
        {"de", "Reason", "Dangerous site"},    // key missing in German: base
        {"fr", "Title", "Access denied"},      // French has no such table: base
        {"ja", "Title", "Access denied"},      // no such language: base
        {"de", "Unknown", "Unknown"},          // in no table: the key itself
        {"../x", "Title", "Access denied"},    // refused tag never reaches ../x.lproj
        {"broken", "Title", "Access denied"},  // a table that does not parse: base
    };
    for (const Case& c : cases)
        EXPECT_EQ(r.localizedString("blockpages", c.key, c.language), c.text) << c.language;
}

TEST_F(ResourcesTest, FindLooksOnlyInTheLanguageAsked) {
    Resources r(root());
    EXPECT_EQ(r.find("blockpages", "Title", "de"), "Zugriff verweigert");
    EXPECT_EQ(r.find("blockpages", "Reason", "de"), std::nullopt);
    EXPECT_EQ(r.find("blockpages", "Title", "../x"), std::nullopt);
    EXPECT_EQ(r.find("../blockpages", "Title", "Base"), std::nullopt);
    EXPECT_TRUE(r.hasLanguage("fr"));
    EXPECT_FALSE(r.hasLanguage("it"));
    EXPECT_FALSE(r.hasLanguage("../x"));
}

TEST_F(ResourcesTest, TableReportsWhyItCannotBeUsed) {
    Resources r(root());
    auto broken = r.table("blockpages", "broken");
    ASSERT_FALSE(broken.ok());
    EXPECT_NE(broken.error().find("broken.lproj/blockpages.strings: line 2"), std::string::npos)
        << broken.error();
    EXPECT_EQ(r.table("blockpages", "../x").error(), "invalid language tag");

    // A table is read once: a change on disk is not seen by the same instance.
    auto first = r.table("blockpages", "de");
    ASSERT_TRUE(first.ok()) << first.error();
    dir_.write("res/de.lproj/blockpages.strings", "\"Title\" = \"neu\";\n");
    EXPECT_EQ(r.find("blockpages", "Title", "de"), "Zugriff verweigert");
    EXPECT_EQ(Resources(root()).find("blockpages", "Title", "de"), "neu");
}

TEST(LanguageTag, OnlyShortTagsOfLettersDigitsDashAndUnderscore) {
    struct Case {
        std::string tag;
        bool valid;
    } cases[] = {
        {"en", true},
        {"zh-Hant_TW", true},
        {"Base", true},
        {std::string(35, 'a'), true},
        {std::string(36, 'a'), false},
        {"", false},
        {"../x", false},
        {"en/..", false},
        {"de.lproj", false},
        {"fr CA", false},
        {"\xC3\xA9", false},
        {std::string("en\0x", 4), false},
    };
    for (const Case& c : cases) EXPECT_EQ(isValidLanguageTag(c.tag), c.valid) << c.tag;
}

TEST(ResourcesDirectory, NamedByTheEnvironmentElseInstalled) {
    {
        ScopedEnv named(kResourcesVariable, "/some/fixture/");
        EXPECT_EQ(Resources::fromEnvironment().directory(), "/some/fixture");
    }
    ScopedEnv unset(kResourcesVariable, nullptr);
    ScopedEnv root(paths::kRootVariable, "/tmp/zelmor-root");
    EXPECT_EQ(Resources::fromEnvironment().directory(),
              "/tmp/zelmor-root" + std::string(paths::fixed(paths::Location::Resources)));
    EXPECT_EQ(Resources("/r").path("magic.mime"), "/r/magic.mime");
}

}  // namespace
}  // namespace foundation
