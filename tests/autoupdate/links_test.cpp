/*
 * Checks the help links built from the user's locale, the edition and the link settings. The
 * fixture clears the locale variables around each test, so a test sets just those it needs and
 * otherwise gets English. Expected links are spelled out in full, which pins host, path, language
 * and escaping together.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "UpdateFixture.h"
#include "autoupdate/settings/IngressURL.h"

using namespace autoupdate;

namespace {
class Links : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(v);
    }
    // Environment changes outlive a test within the process, so they are cleared again here.
    void TearDown() override { SetUp(); }
    LinkSettings standard;
};
}  // namespace

TEST_F(Links, LanguageTable) {
    // Covers encoding and modifier suffixes, full language names, and a list, where "es:fr" gives
    // its first entry. Both "pt_BR.UTF-8" and "C" end up as "en".
    struct Case {
        const char* variable;
        const char* value;
        const char* code;
    } cases[] = {
        {"LANG", "fr_FR.UTF-8", "fr"}, {"LANG", "English", "en"},
        {"LANG", "pt_BR.UTF-8", "en"}, {"LANG", "German", "de"},
        {"LC_ALL", "ja_JP", "ja"},     {"LANGUAGE", "es:fr", "es"},
        {"LANG", "C", "en"},           {"LC_MESSAGES", "de@euro", "de"},
    };
    for (const auto& c : cases) {
        // Without this, LANGUAGE=es:fr from one row would still outrank LANG=C in the next.
        SetUp();
        setenv(c.variable, c.value, 1);
        EXPECT_EQ(DUXIngressURL::languageCode(), c.code) << c.variable << "=" << c.value;
    }
    // LANGUAGE comes first, then LC_ALL, LC_MESSAGES and LANG.
    SetUp();
    setenv("LANG", "de_DE", 1);
    setenv("LC_ALL", "fr_FR", 1);
    EXPECT_EQ(DUXIngressURL::languageCode(), "fr");
    setenv("LANGUAGE", "ja", 1);
    EXPECT_EQ(DUXIngressURL::languageCode(), "ja");
}

TEST_F(Links, WhichHostEachLinkUses) {
    setenv("LANG", "fr_FR.UTF-8", 1);
    LinkSettings brisa = standard;
    brisa.brisaEdition = true;
    EXPECT_EQ(DUXIngressURL::zelmorHome(standard), "http://zav-mac.help.zelmor.com/k/fr/home");
    // The home link keeps the standard host even for the brisa edition; the installer help below
    // switches.
    EXPECT_EQ(DUXIngressURL::zelmorHome(brisa), "http://zav-mac.help.zelmor.com/k/fr/home");
    EXPECT_EQ(DUXIngressURL::zelmorThreatDescription("X", brisa),
              "http://zav-mac.help.zelmor.com/t/fr/X");
    EXPECT_EQ(DUXIngressURL::keywordURL("scan", standard),
              "http://zav-mac.help.zelmor.com/k/fr/scan");
    EXPECT_EQ(DUXIngressURL::brisaEditionInstallerHelpURLString(brisa),
              "http://zav-brisa-mac.help.zelmor.com/k/fr/kormac.home.install.error");
    EXPECT_EQ(DUXIngressURL::replacementString(), "_??_");
    // The placeholder stays in place although LANG is French.
    EXPECT_EQ(DUXIngressURL::homeFormatString(standard),
              "http://zav-mac.help.zelmor.com/k/_??_/home");
}

TEST_F(Links, ThreatNames) {
    EXPECT_EQ(DUXIngressURL::zelmorThreatDescription("Trojan.OSX/Fake Av 2", standard),
              "http://zav-mac.help.zelmor.com/t/en/Trojan.OSX%2FFake%20Av%202");
    EXPECT_EQ(DUXIngressURL::stringWithOriginal("a/b/c", "/", "%2F"), "a%2Fb%2Fc");
    EXPECT_EQ(DUXIngressURL::stringWithOriginal("abc", "/", "%2F"), "abc");
    // Just the first placeholder is filled: "x", "en" and "y" are joined, and everything from the
    // second one on is dropped.
    EXPECT_EQ(DUXIngressURL::replaceLinkLanguage("x_??_y_??_z"), "xeny");
}

TEST_F(Links, SettingsFile) {
    update_test::RootDir root;
    update_test::RootDir::write(root / "links.conf",
                                "link-domain = .links.test\nbrisa-product = b\nedition = brisa\n");
    auto s = LinkSettings::load(root / "links.conf");
    EXPECT_EQ(DUXIngressURL::keywordURL("k", s), "http://b.links.test/k/en/k");
    // The file sets no standard product, so the default "zav-mac" is joined to the file's domain.
    EXPECT_EQ(DUXIngressURL::zelmorHome(s), "http://zav-mac.links.test/k/en/home");
    // With no equals sign the line sets nothing, and the defaults remain.
    update_test::RootDir::write(root / "bad.conf", "edition brisa\n");
    auto bad = LinkSettings::load(root / "bad.conf");
    EXPECT_FALSE(bad.brisaEdition);
    EXPECT_EQ(bad.domain, ".help.zelmor.com");
}
