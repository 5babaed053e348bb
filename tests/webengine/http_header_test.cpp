// The header block: where it ends, what it keeps, how fields are read and changed.
#include <gtest/gtest.h>

#include <string>

#include "feed_in_pieces.h"
#include "webengine/base/StringUtil.h"
#include "webengine/base/WebEngineException.h"
#include "webengine/http/HTTPHeader.h"
#include "webengine/http/HTTPLimits.h"

using namespace QOV;

namespace {

// The name becomes the test's suffix through the lambda at the instantiation, so it has to be
// unique there and made of letters and digits only.
struct Terminator {
    const char* name;
    std::string bytes;
    size_t taken;  // bytes that belong to the block
    bool complete;
};

class HeaderTerminator : public ::testing::TestWithParam<Terminator> {};

TEST_P(HeaderTerminator, EndsWhereTheBlankLineEndsWholeOrBytewise) {
    const Terminator& c = GetParam();
    // Pieces of two bytes can split a CR from its LF. In "Host: a\r\n\r\nBODY" they give "a\r",
    // "\n\r" and "\nB", and only the LF of the last one still belongs to the block.
    for (size_t piece : {c.bytes.size(), size_t{1}, size_t{2}}) {
        HTTPHeader h;
        EXPECT_EQ(feedInPieces(h, c.bytes, piece), c.taken) << "piece " << piece;
        EXPECT_EQ(h.isMetadataComplete(), c.complete) << "piece " << piece;
        EXPECT_EQ(h.needsInput(), !c.complete);
        if (c.complete) {
            EXPECT_EQ(StringUtil::output(h), c.bytes.substr(0, c.taken));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderTerminator,
    ::testing::Values(Terminator{"crlf", "Host: a\r\n\r\nBODY", 11, true},
                      Terminator{"lflf", "A: 1\n\nX", 6, true},
                      Terminator{"emptyBlockCrLf", "\r\nGET", 2, true},
                      // A block that is a lone LF ends there; the next request is not read as
                      // its header lines.
                      Terminator{"emptyBlockLoneLf", "\nGET /b HTTP/1.1\n\n", 1, true},
                      // A line that ended in a lone LF, then a CR LF blank line.
                      Terminator{"lfThenCrLf", "A: 1\nB: 2\n\r\nNEXT", 12, true},
                      Terminator{"pendingCrLfCr", "Host: a\r\n\r", 10, false},
                      Terminator{"noBlankLine", "Host: a\r\nX: 1\r\n", 15, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A CR that no LF follows is read by some as a line end and by others as a space;
// so is a field name with white space before its colon. Either ends the connection
// before the line is handed out, whole or bytewise.
TEST(HTTPHeader, BareCrAndLenientFieldLinesEndTheConnection) {
    for (std::string bytes : {"A: 1\r\rX", "A: 1\r\n\r\rX", "X-A: a\rB: 1\r\n\r\n", "B : 1\r\n\r\n",
                              "NoColon\r\n\r\n", " folded: first\r\n\r\n"}) {
        for (size_t piece : {bytes.size(), size_t{1}}) {
            SCOPED_TRACE(bytes + " piece " + std::to_string(piece));
            HTTPHeader h;
            try {
                feedInPieces(h, bytes, piece);
                // The end of the stream counts as part of the attempt, so a fault may be reported
                // during the feed or only here.
                h.eos();
                FAIL() << "no exception";
            } catch (const WebEngineException& e) {
                EXPECT_TRUE(e.endsConnection());
            }
            // Holds even for "A: 1\r\n\r\rX", where a well-formed line comes before the stray CR.
            EXPECT_EQ(h.bytesAvailable(), 0u);
        }
    }
}

TEST(HTTPHeader, CrLfCrWaitsForItsLfInTheNextCall) {
    HTTPHeader h;
    EXPECT_EQ(h.input("Host: a\r\n\r", 10), 10u);
    EXPECT_TRUE(h.needsInput());
    // Just the LF is consumed. BODY stays with the caller, who has to pass it on to whatever reads
    // the message body.
    EXPECT_EQ(h.input("\nBODY", 5), 1u);
    EXPECT_TRUE(h.isMetadataComplete());
    EXPECT_EQ(h.getFieldValue("host"), "a");
}

TEST(HTTPHeader, FieldValuesJoinContinueAndMatchWithoutCase) {
    HTTPHeader h;
    const std::string block =
        "Accept: a\r\naccept: b\r\nX: 1\r\n\t2\r\nEmpty:\r\nSpace: v \r\n\r\n";
    ASSERT_EQ(h.input(block.data(), block.size()), block.size());
    // Repeated fields join in order of arrival with a bare comma. A continued line loses its CR LF
    // but keeps its leading tab, hence "1\t2" below.
    EXPECT_EQ(h.getFieldValue("ACCEPT"), "a,b");
    EXPECT_EQ(h.getFieldValue("x"), "1\t2");
    // An empty value and an absent field both read as "", so only hasField tells them apart.
    EXPECT_TRUE(h.hasField("empty"));
    EXPECT_EQ(h.getFieldValue("empty"), "");
    EXPECT_EQ(h.getFieldValue("space"), "v");
    EXPECT_FALSE(h.hasField(""));
    EXPECT_FALSE(h.hasField("missing"));
    EXPECT_EQ(h.getFieldValue("missing"), "");
}

TEST(HTTPHeader, HeadersAreStrippedLinesJoinedByLf) {
    HTTPHeader h;
    h.input("A: 1\r\nB: 2\r\n\r\n", 14);
    // Neither the last field nor the blank line leaves a trailing LF.
    EXPECT_EQ(h.headers(), "A: 1\nB: 2");
}

TEST(HTTPHeader, DeleteAndSetKeepTheBlockTerminated) {
    HTTPHeader h;
    const std::string block = "A: 1\r\nCookie: x\r\n y\r\n\r\n";
    h.input(block.data(), block.size());
    h.deleteField("cookie");
    h.setFieldValue("B", "2");
    // Deleting a field takes its continuation line " y" along. The new field goes in before the
    // blank line, written without a space after its colon.
    EXPECT_EQ(StringUtil::output(h), "A: 1\r\nB:2\r\n\r\n");
}

TEST(HTTPHeader, DeletingTheOnlyFieldLeavesTheBlankLine) {
    HTTPHeader h;
    h.input("Cookie: x\r\n\r\n", 13);
    h.deleteField("Cookie");
    EXPECT_EQ(StringUtil::output(h), "\r\n");
}

TEST(HTTPHeader, ModificationAfterOutputThrows) {
    HTTPHeader h;
    h.input("A: 1\r\n\r\n", 8);
    char c;
    // A single byte handed out is enough to freeze the block, because a later change could no
    // longer match what has already gone out.
    ASSERT_EQ(h.output(&c, 1), 1u);
    try {
        h.deleteField("A");
        FAIL() << "no exception";
    } catch (const WebEngineException& e) {
        EXPECT_STREQ(e.what(),
                     "Modifications not allowed on headers which have already been output");
        // Unlike the framing errors, this one concerns the caller's order of calls and leaves the
        // connection alone. The refused deletion also leaves the field readable.
        EXPECT_FALSE(e.endsConnection());
    }
    EXPECT_EQ(h.getFieldValue("a"), "1");
}

TEST(HTTPHeader, LinesAreHandedOutOnceAsTheyAreStored) {
    HTTPHeader h;
    // The seventh byte, "B", starts an unfinished line, so it is held back until the next call
    // completes it.
    h.input("A: 1\r\nB", 7);
    EXPECT_EQ(StringUtil::output(h), "A: 1\r\n");
    h.input(": 2\r\n\r\n", 7);
    EXPECT_EQ(StringUtil::output(h), "B: 2\r\n\r\n");
    EXPECT_FALSE(h.hasOutput());
}

struct Bound {
    const char* name;
    std::string bytes;
    const char* message;
};

class HeaderBound : public ::testing::TestWithParam<Bound> {};

TEST_P(HeaderBound, PastTheBoundTheConnectionEnds) {
    HTTPHeader h;
    try {
        // The longLine case contains no line end at all, so the bound has to apply while a line is
        // still growing, not just once it is finished.
        feedInPieces(h, GetParam().bytes, 4096);
        FAIL() << "no exception";
    } catch (const WebEngineException& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
        EXPECT_TRUE(e.endsConnection());
    }
}

// Every line gets its own field name, and the blank line is left to the caller.
std::string manyLines(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
    return s;
}

// Each case must trip its own bound first, since the message is compared. In bigBlock the 205
// lines and the 60005 bytes of each long line have to stay within the other two bounds, while the
// total of about 300 kB exceeds the block's.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderBound,
    ::testing::Values(
        Bound{"longLine", "X: " + std::string(kMaxHeaderLineLength, 'a'), "Header line too long"},
        Bound{"manyLines", manyLines(kMaxHeaderLines + 1) + "\r\n", "Too many header lines"},
        Bound{"bigBlock",
              manyLines(200) + "Y: " + std::string(60000, 'b') + "\r\n" +
                  "Z: " + std::string(60000, 'b') + "\r\n" + "W: " + std::string(60000, 'b') +
                  "\r\n" + "V: " + std::string(60000, 'b') + "\r\n" +
                  "U: " + std::string(60000, 'b') + "\r\n\r\n",
              "Header block too long"}),
    [](const auto& info) { return std::string(info.param.name); });

// Given whole in one input, a line of the largest length (its CR LF counted) is
// read and one a byte longer ends the connection.
TEST(HTTPHeader, AWholeLinePastTheBoundInOneInputEndsTheConnection) {
    for (const size_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        // The 5 stands for "X: " (3 bytes) plus CR LF (2), so the line is exactly
        // kMaxHeaderLineLength bytes long when extra is 0.
        const std::string block =
            "X: " + std::string(kMaxHeaderLineLength - 5 + extra, 'a') + "\r\n\r\n";
        HTTPHeader h;
        if (extra == 0) {
            EXPECT_EQ(h.input(block.data(), block.size()), block.size());
            EXPECT_TRUE(h.isMetadataComplete());
            continue;
        }
        try {
            h.input(block.data(), block.size());
            FAIL() << "no exception";
        } catch (const WebEngineException& e) {
            EXPECT_STREQ(e.what(), "Header line too long");
        }
    }
}

TEST(HTTPHeader, AtTheBoundsTheBlockIsStillRead) {
    HTTPHeader h;
    // The closing blank line does not count towards kMaxHeaderLines. With one field line more, the
    // manyLines case above fails.
    std::string block = manyLines(kMaxHeaderLines) + "\r\n";
    EXPECT_EQ(feedInPieces(h, block, 4096), block.size());
    EXPECT_TRUE(h.isMetadataComplete());
}

TEST(StringUtil, StripTrimAndDump) {
    EXPECT_EQ(StringUtil::strip(" \ta b\r\n"), "a b");
    // strip returns text that is all white space unchanged, whereas trim empties it.
    EXPECT_EQ(StringUtil::strip(" \t"), " \t");
    EXPECT_EQ(StringUtil::trim(" \t"), "");
    EXPECT_EQ(StringUtil::reverseStrip(" a "), " a");
    EXPECT_EQ(StringUtil::dump(std::string("\x00\x01\xff", 3)), "00 01 ff");
    // A row holds 16 bytes: 32 hex digits and 15 spaces make 47 characters, so the line break is
    // at index 47.
    EXPECT_EQ(StringUtil::dump(std::string(17, 'A')).find('\n'), 47u);
    // The backslash is escaped too, so a literal "\x0d" in the input cannot be mistaken for an
    // escaped CR.
    EXPECT_EQ(StringUtil::escapeForLog("a\r\nb\x1b\\"), "a\\x0d\\x0ab\\x1b\\x5c");
}

}  // namespace
