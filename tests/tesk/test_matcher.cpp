// The one-pass matcher against a plain search, over patterns that share
// prefixes and suffixes, fed whole and in small pieces.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "tesk/Matcher.h"
#include "tesk/Signatures.h"

namespace {

// Gives pairs of pattern index and start offset. Each search resumes one byte after the last hit,
// not after its end, so overlapping matches count: "bab" in "babab" is found at 0 and 2.
std::set<std::pair<uint32_t, uint64_t>> naive(const std::vector<std::string>& pats,
                                              const std::string& text) {
    std::set<std::pair<uint32_t, uint64_t>> out;
    for (uint32_t i = 0; i < pats.size(); ++i)
        for (size_t at = text.find(pats[i]); at != std::string::npos;
             at = text.find(pats[i], at + 1))
            out.insert({i, at});
    return out;
}

// One, a few and many distinct first bytes take the three ways of skipping
// ahead at the root; each must find exactly what the plain search finds.
TEST(Matcher, FindsWhatAPlainSearchFindsInAnySplit) {
    // The sets have one distinct first byte (h), four (h, s, u, b) and six (h, s, e, u, a, b). A
    // change to a pattern must keep these counts apart, or a way of skipping goes untested.
    const std::vector<std::vector<std::string>> sets = {
        {"he", "hers"},
        {"he", "she", "ushers", "bab"},
        {"he", "she", "his", "hers", "e", "ushers", "abab", "bab", "sh"},
    };
    // The fixed seed gives the same text on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "abehirsu"[rng() % 8];
    text += "ushers";
    // Long runs with no first byte at all, and a match at the very end.
    text = std::string(100, 'z') + text + std::string(70, 'q') + "he";
    for (const auto& pats : sets)
        for (size_t piece : {text.size(), size_t(1), size_t(7), size_t(33)}) {
            std::vector<std::string_view> views(pats.begin(), pats.end());
            tesk::Matcher m;
            m.build(views);
            auto want = naive(pats, text);
            std::set<std::pair<uint32_t, uint64_t>> got;
            // Carried from one feed to the next, so that a match begun in one piece can end in
            // another.
            uint32_t state = 0;
            for (size_t at = 0; at < text.size(); at += piece) {
                // The last piece may be short: the text has 3178 bytes, so pieces of 33 leave 10
                // at the end.
                size_t n = std::min(piece, text.size() - at);
                // The offset of the piece is passed in so that reported starts count from the
                // beginning of the text, as those of naive do.
                m.feed(state, reinterpret_cast<const unsigned char*>(text.data() + at), n, at,
                       [&](uint32_t id, uint64_t s) {
                           got.insert({id, s});
                           return true;
                       });
            }
            EXPECT_EQ(got, want) << "patterns " << pats.size() << ", piece " << piece;
        }
}

TEST(Matcher, BytesAboveSevenBitAndNulsMatch) {
    // Lengths are given explicitly because a zero byte would otherwise end the string. The first
    // pattern occurs at offset 2, the second at 5 and 6, overlapping.
    std::vector<std::string> pats = {std::string("\x00\xff\x80", 3), std::string("\xff\xff", 2)};
    std::string text = std::string("ab\x00\xff\x80\xff\xff\xff", 8);
    std::vector<std::string_view> views(pats.begin(), pats.end());
    tesk::Matcher m;
    m.build(views);
    std::set<std::pair<uint32_t, uint64_t>> got;
    uint32_t state = 0;
    m.feed(state, reinterpret_cast<const unsigned char*>(text.data()), text.size(), 0,
           [&](uint32_t id, uint64_t s) {
               got.insert({id, s});
               return true;
           });
    EXPECT_EQ(got, naive(pats, text));
}

TEST(SignatureText, RefusesWhatIsNotAValidFile) {
    struct Row {
        const char* text;
        tesk::ParseResult want;
    } rows[] = {
        {"ZSIG 1 2026-01-01\nsig A type=1 pattern=41\n", tesk::ParseResult::Ok},
        {"# comment\n\nZSIG 1 2026-01-01\r\nsig A pattern=41 disinfectable\r\n",
         tesk::ParseResult::Ok},
        {"ZSIG 2 2026-01-01\n", tesk::ParseResult::InvalidVersion},
        {"", tesk::ParseResult::Failed},
        {"sig A pattern=41\n", tesk::ParseResult::Failed},
        {"ZSIG 1 2026-13-01\n", tesk::ParseResult::Failed},
        {"ZSIG 1 2026-01-01\nsig A type=1\n", tesk::ParseResult::Failed},
        {"ZSIG 1 2026-01-01\nsig A pattern=4\n", tesk::ParseResult::Failed},
        {"ZSIG 1 2026-01-01\nsig A pattern=zz\n", tesk::ParseResult::Failed},
        {"ZSIG 1 2026-01-01\nsig A pattern=41 type=9\n", tesk::ParseResult::Failed},
        {"ZSIG 1 2026-01-01\nsig A pattern=41 signal=9\n", tesk::ParseResult::Failed},
        {"ZSIG 1 2026-01-01\nsig A pattern=41 fatal=0x1\n", tesk::ParseResult::Failed},
        {"ZSIG 1 2026-01-01\nsig A pattern=41 unknown\n", tesk::ParseResult::Failed},
    };
    for (const Row& r : rows) {
        // A fresh result for each row, so nothing parsed earlier can affect the next.
        tesk::SignatureFile f;
        EXPECT_EQ(tesk::parseSignatureText(r.text, f), r.want) << r.text;
    }
    tesk::SignatureFile f;
    // 5000 is even and every character is a hex digit, so the length of the line is the only
    // reason to refuse it.
    std::string longLine = "ZSIG 1 2026-01-01\nsig A pattern=" + std::string(5000, '4') + "\n";
    EXPECT_EQ(tesk::parseSignatureText(longLine, f), tesk::ParseResult::Failed);
}

}  // namespace
