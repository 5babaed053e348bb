// What the daemon tells the engine and the block-event sink, without a connection: the
// broker's answers as verdicts, verdicts as the engine's records, blocks as block events
// and the block page's texts by language.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "webd/verdict/BlockEvents.h"
#include "webd/verdict/BlockPageTexts.h"
#include "webd/verdict/VerdictBridge.h"

namespace webd {
namespace {

namespace fs = std::filesystem;
using foundation::Dictionary;

Verdict block(VerdictKind kind, const char* threat, uint64_t rule) {
    Verdict v;
    v.kind = kind;
    v.clean = false;
    v.threatName = threat;
    v.ruleID = rule;
    v.riskLevel = "h";
    v.resultString = "";
    v.message = "";
    return v;
}

Verdict passes(VerdictKind kind) {
    Verdict v;
    v.kind = kind;
    v.resultString = "";
    v.message = "";
    return v;
}

TEST(VerdictBridge, ReputationAnswers) {
    Verdict withTexts = passes(VerdictKind::Url);
    withTexts.resultString = "checked";
    withTexts.message = "7";
    struct Case {
        const char* name;
        foundation::Value answer;
        Verdict expected;
    } cases[] = {
        // No answer at all (a failed fetch, a time-out) lets the request pass.
        {"no answer", nullptr, passes(VerdictKind::Address)},
        {"high risk",
         Dictionary{{"LyrReturnCode", 0},
                    {"LyrRiskLevel", "h"},
                    {"LyrDorvUriId", "1aF"},
                    {"LyrThreatName", "Bad.Site"},
                    {"LYRQueryType", 1}},
         block(VerdictKind::Url, "Bad.Site", 0x1af)},
        {"high risk by address, unnamed, rule with 0x",
         Dictionary{{"LyrReturnCode", 0},
                    {"LyrRiskLevel", "h"},
                    {"LyrDorvUriId", " 0x10"},
                    {"LYRQueryType", 2}},
         block(VerdictKind::Address, "", 0x10)},
        // A lookup that gave no verdict passes whatever its risk level says.
        {"no verdict", Dictionary{{"LyrReturnCode", 3}, {"LyrRiskLevel", "h"}, {"LYRQueryType", 1}},
         passes(VerdictKind::Url)},
        {"unreadable rule",
         Dictionary{{"LyrReturnCode", 0}, {"LyrRiskLevel", "h"}, {"LyrDorvUriId", "zz"}},
         block(VerdictKind::Address, "", 0)},
        {"low risk", Dictionary{{"LyrReturnCode", 0}, {"LyrRiskLevel", "l"}, {"LYRQueryType", 1}},
         passes(VerdictKind::Url)},
        {"texts carried, numbers written out",
         Dictionary{{"LYRQueryType", 1}, {"LyrResultString", "checked"}, {"LyrMessage", 7}},
         withTexts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdictForLYRResult(c.answer), c.expected);
    }
}

TEST(VerdictBridge, ContentScanAnswers) {
    Verdict infected;
    infected.clean = false;
    infected.threatName = "EICAR-Test";
    Verdict unnamed;
    unnamed.clean = false;
    struct Case {
        const char* name;
        foundation::Value answer;
        Verdict expected;
    } cases[] = {
        {"clean", Dictionary{{"ScanResult", 0}}, Verdict{}},
        {"no answer", nullptr, Verdict{}},
        {"infected", Dictionary{{"ScanResult", 4}, {"ScanThreat", "EICAR-Test"}}, infected},
        {"infected, unnamed", Dictionary{{"ScanResult", 4}}, unnamed},
        {"other result", Dictionary{{"ScanResult", 5}, {"ScanThreat", "x"}},
         [] {
             Verdict v;
             v.threatName = "x";
             return v;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdictForScanResult(c.answer), c.expected);
    }
}

// The engine's record points into the verdict; absent texts stay null and empty ones
// stay empty, both ways.
TEST(VerdictBridge, EngineRecordsKeepAbsentAndEmptyApart) {
    for (const Verdict& v : {block(VerdictKind::Url, "", 9), block(VerdictKind::Address, "T", 1),
                             passes(VerdictKind::Url), Verdict{}}) {
        ScanResults r = scanResultsFor(v);
        EXPECT_EQ(r.type, static_cast<uint32_t>(v.kind));
        EXPECT_EQ(r.threatName == nullptr, !v.threatName);
        if (v.threatName) {
            EXPECT_EQ(r.threatName, v.threatName->c_str());
        }
        EXPECT_EQ(r.resultString == nullptr, !v.resultString);
        EXPECT_EQ(verdictFromScanResults(&r), v);
    }
    EXPECT_EQ(verdictFromScanResults(nullptr), Verdict{});
    ScanResults other{};
    other.type = 7;
    EXPECT_EQ(verdictFromScanResults(&other).kind, VerdictKind::Address);
}

TEST(BlockEvents, EightTextsForABlock) {
    struct Case {
        Verdict verdict;
        const char* detectionType;
        const char* threatName;
        const char* ruleID;
    } cases[] = {
        {block(VerdictKind::Url, "Bad.Site", 0x1af), "url", "Bad.Site", "431"},
        {block(VerdictKind::Address, "", 0), "url", "", "0"},
        // A content block may come without a threat name: the event carries "".
        {[] {
             Verdict v;
             v.clean = false;
             return v;
         }(),
         "content", "", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detectionType);
        JEBBlockEvent e = blockEventFor(c.verdict, "http://blocked.example/", "http://from/");
        EXPECT_EQ(e.size(), 8u);
        EXPECT_EQ(e.at("detectionType"), foundation::Value(c.detectionType));
        EXPECT_EQ(e.at("blockedSite"), foundation::Value("http://blocked.example/"));
        EXPECT_EQ(e.at("referringURL"), foundation::Value("http://from/"));
        EXPECT_EQ(e.at("threatName"), foundation::Value(c.threatName));
        EXPECT_EQ(e.at("ruleID"), foundation::Value(c.ruleID));
        EXPECT_EQ(e.at("action"), foundation::Value("blocked"));
        EXPECT_EQ(e.at("idSource"), foundation::Value("VIRURUZU"));
        EXPECT_EQ(e.at("ID").asString().size(), 25u);
    }
    EXPECT_NE(blockEventFor(Verdict{}, "", "").at("ID"), blockEventFor(Verdict{}, "", "").at("ID"));
}

// A resource folder with block-page tables in the languages named.
struct ResourceFixture {
    explicit ResourceFixture(std::initializer_list<std::pair<const char*, const char*>> tables) {
        char name[] = "/tmp/verdict-res-XXXXXX";
        dir = mkdtemp(name);
        for (auto [language, text] : tables) {
            fs::create_directories(dir / (std::string(language) + ".lproj"));
            std::ofstream(dir / (std::string(language) + ".lproj") / "blockpages.strings")
                << "\"title\" = \"" << text << "\";\n\"dot\" = \".\";\n";
        }
    }
    ~ResourceFixture() { fs::remove_all(dir); }
    fs::path dir;
};

// The text as the engine receives it through a buffer of `size` bytes.
std::string translate(const fs::path& dir, const char* languages, const char* key,
                      size_t size = 4096) {
    foundation::Resources resources(dir.string());
    std::string buffer(size, '\x7f');
    size_t n = copyBlockPageText(blockPageText(resources, languages, key), buffer.data(), size);
    EXPECT_EQ(buffer[n], '\0');
    return buffer.substr(0, n);
}

TEST(BlockPageTexts, TranslationPicksTheLanguageFolder) {
    ResourceFixture all({{"Base", "base"}, {"fr", "fr"}, {"de", "de"}, {"zh-hant", "hant"}});
    ResourceFixture noDe({{"Base", "base"}, {"fr", "fr"}});
    struct Case {
        const fs::path& dir;
        const char* languages;
        const char* key;
        const char* expected;
    } cases[] = {
        {all.dir, "fr-CA,de", "title", "de"},   // fr_CA has no folder; de has
        {noDe.dir, "fr-CA,de", "title", "fr"},  // second pass: fr from fr-CA
        {all.dir, "zh-TW", "title", "hant"},
        {all.dir, "it", "title", "base"},
        {all.dir, "it", "unknown", "unknown"},
        {all.dir, "de", "dot", "."},  // "." means missing in a language, then Base has it
        {all.dir, "../de", "title", "base"},
        {all.dir, "", "title", "base"},
        {all.dir, " de", "title", "base"},  // elements are not trimmed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.languages) + " " + c.key);
        EXPECT_EQ(translate(c.dir, c.languages, c.key), c.expected);
    }
    EXPECT_EQ(transcodeLanguageCode("zh-CN"), "zh_hans");
    EXPECT_EQ(transcodeLanguageCode("zh-TW"), "zh-hant");
    EXPECT_EQ(transcodeLanguageCode("zh-tw"), "zh_tw");
    EXPECT_EQ(transcodeLanguageCode("pt-BR-x"), "pt_BR_x");
}

// A long translation is cut below the buffer's size at a character boundary and ends
// with a terminator that is not part of the count.
TEST(BlockPageTexts, LongTranslationIsCutAtACharacter) {
    std::string text = std::string(4094, 'a').append("\xc3\xa9").append(900, 'b');
    ResourceFixture res({{"Base", text.c_str()}});
    std::string got = translate(res.dir, "en", "title");
    EXPECT_EQ(got, std::string(4094, 'a'));
    EXPECT_EQ(translate(res.dir, "en", "title", 1), "");
    EXPECT_EQ(copyBlockPageText("abc", nullptr, 8), 0u);
    char none = 'x';
    EXPECT_EQ(copyBlockPageText("abc", &none, 0), 0u);
    EXPECT_EQ(none, 'x');
}

}  // namespace
}  // namespace webd
