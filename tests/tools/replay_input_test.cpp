/*
 * Checks the inputs of the replay tool and the oracle that judges its lookups, without running an
 * engine. Most tests are tables: each row holds an input and the exact error text or index
 * expected, and a scoped trace names the row that failed. The transcript rows pin down byte
 * offsets and number limits, the option rows the wording of refusals, and the request rows run the
 * strict reader and the lookup check one after the other.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replay/Options.h"
#include "replay/StrictRequests.h"
#include "replay/Transcript.h"

namespace {

using replay::Record;

TEST(Transcript, ReadsEveryKindOfRecordWithBinaryBytes) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL, at which a plain literal would end. The text after it
    // is a literal of its own because "\x16CE" would be read as one long hex escape.
    std::string text = "C 3\na\nbS 4\n\0\r\n\x16"s + "CE\nSE\nC 0\n";
    std::vector<Record> records;
    std::string error;
    ASSERT_TRUE(replay::parseTranscript(std::string_view(text.data(), text.size()), records, error))
        << error;
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].kind, Record::Kind::Client);
    EXPECT_EQ(records[0].bytes, "a\nb");  // a line feed inside the bytes is data
    EXPECT_EQ(records[1].kind, Record::Kind::Server);
    EXPECT_EQ(records[1].bytes, std::string("\0\r\n\x16", 4));
    EXPECT_EQ(records[2].kind, Record::Kind::ClientEnd);
    EXPECT_EQ(records[3].kind, Record::Kind::ServerEnd);
    // A count of 0 is valid and gives a record with no bytes, even at the very end of the text.
    EXPECT_EQ(records[4].bytes, "");
}

TEST(Transcript, MalformedInputIsRefusedWithoutReadingPastIt) {
    // The offset in an error is that of the failing header: "C 3\n" and "abc" take 7 bytes, so the
    // unfinished "S 1" is reported at byte 7. The long counts reach three different checks.
    // 18446744073709551615 is the largest 64-bit value, so it parses and the record is cut short;
    // one more overflows the number parser; the run of nines already exceeds the header length
    // limit.
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"C 5\nab", "record at byte 0 is cut short"},
        {"C 3\nabcS 1", "bad record header at byte 7"},
        {"X 1\na", "bad record header at byte 0"},
        {"C1\na", "bad record header at byte 0"},
        {"C -1\na", "bad byte count at byte 0"},
        {"C 1x\na", "bad byte count at byte 0"},
        {"C 99999999999999999999999\n", "bad record header at byte 0"},
        {"C 18446744073709551615\nab", "record at byte 0 is cut short"},
        {"C 18446744073709551616\n", "bad byte count at byte 0"},
        {"CE", "bad record header at byte 0"},
        {"CE \n", "bad record header at byte 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Exactly the bytes of the case, so that a read past them shows under ASan.
        std::vector<char> exact(c.text.begin(), c.text.end());
        std::vector<Record> records;
        std::string error;
        EXPECT_FALSE(
            replay::parseTranscript(std::string_view(exact.data(), exact.size()), records, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(ReplayOptions, CommandLines) {
    struct Case {
        std::vector<const char*> args;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {{"t.transcript"}, nullptr},
        {{"--segment", "1460", "--defer", "--out", "d", "t"}, nullptr},
        {{"--segment", "0", "t"}, "--segment needs a positive number, not \"0\""},
        {{"--segment", "12k", "t"}, "--segment needs a positive number, not \"12k\""},
        {{"--block-url"}, "--block-url needs a value"},
        {{"--bogus", "t"}, "unknown option --bogus"},
        {{"a", "b"}, "only one transcript, please"},
        {{}, "no transcript given"},
        {{"--help"}, nullptr},
    };
    for (const auto& c : cases) {
        // The program name takes argv[0], as in a real call, so the row without arguments still
        // has one element.
        std::vector<const char*> argv{"qov-replay"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string error;
        auto o = replay::parseOptions(static_cast<int>(argv.size()), argv.data(), error);
        // With no arguments there is no argv[1] to name the row by.
        SCOPED_TRACE(argv.size() > 1 ? argv[1] : "(none)");
        EXPECT_EQ(o.has_value(), c.error == nullptr);
        if (c.error) {
            EXPECT_EQ(error, c.error);
        }
    }
    std::vector<const char*> argv{"qov-replay", "--block-url", "/a.html",
                                  "--block-ip", "10.0.0.1",    "--no-callbacks",
                                  "--address",  "192.0.2.1",   "t"};
    std::string error;
    auto o = replay::parseOptions(static_cast<int>(argv.size()), argv.data(), error);
    // Must stop the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(o);
    EXPECT_EQ(*o->blockUrl, "/a.html");
    EXPECT_EQ(*o->blockIp, "10.0.0.1");
    EXPECT_FALSE(o->callbacks);
    EXPECT_EQ(o->address, "192.0.2.1");
    // 0 is what remains when --segment is not given; given explicitly, it is refused above.
    EXPECT_EQ(o->segment, 0u);
    EXPECT_EQ(o->transcript, "t");
}

// The oracle asks for the URL a server acts on: a lookup of the spelling as written
// does not do, and a path with an encoded separator needs the reading of a server
// that decodes it as well, its dots resolved after decoding.
TEST(StrictRequests, LookupsNameTheUrlAServerActsOn) {
    // In the dot segment row, %2e is "." and drops out, two ".." climb from /a/b/ to /, and the
    // escaped ".." cannot climb further, which leaves /g. Escapes of plain letters and "~" are
    // decoded, others only get capital digits, and the host is put in lower case: X%2f%41 becomes
    // x%2Fa.
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> lookups;
        int missing;  // the request left without its lookups, or -1
    } cases[] = {
        {"escaped letter and host case",
         "GET /%62locked HTTP/1.1\r\nHost: H\r\n\r\n",
         {"http://h/blocked"},
         -1},
        {"the spelling as written",
         "GET /%62locked HTTP/1.1\r\nHost: h\r\n\r\n",
         {"http://h/%62locked"},
         0},
        {"dot segments, escaped dots and a host's escapes",
         "GET /a/b/%2e/../../%2E%2e/g?%7e#%2a HTTP/1.1\r\nHost: X%2f%41\r\n\r\n",
         {"http://x%2Fa/g?~#%2A"},
         -1},
        {"both readings of an encoded separator",
         "GET /blocked%2fx/../page.html HTTP/1.1\r\nHost: h\r\n\r\n",
         {"http://h/page.html", "http://h/blocked/page.html"},
         -1},
        {"the decoded reading missing",
         "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /blocked%2fx/../page.html HTTP/1.1\r\nHost: "
         "h\r\n\r\n",
         {"http://h/a", "http://h/page.html", "http://h/blocked%2Fx/page.html"},
         1},
        {"absolute form",
         "GET HTTP://Ex%41mple/a/./b HTTP/1.1\r\nHost: h\r\n\r\n",
         {"http://example/a/b"},
         -1},
        {"a target without a scheme, which the engine gives one",
         "G Tc/hidden HTTP/1.1\r\nHost: h\r\n\r\n",
         {"http://tc/hidden"},
         -1},
        // A strict server refuses the request: nothing after it is read.
        {"a host that splits the URL",
         "GET /a HTTP/1.1\r\nHost: a/../b\r\n\r\nGET /c HTTP/1.1\r\nHost: h\r\n\r\n",
         {},
         -1},
    };
    // For /blocked%2fx/../page.html a server that keeps the separator encoded sees one segment
    // before "..", hence /page.html; one that decodes it sees /blocked/x/../page.html, hence
    // /blocked/page.html. The row that lacks the second URL offers /blocked%2Fx/page.html, which
    // is neither reading, so request 1 is left over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto requests = replay::readStrictRequests(c.bytes, "192.0.2.1");
        const replay::StrictRequest* missing = replay::firstRequestNotLookedUp(requests, c.lookups);
        // The result points into `requests`, so the subtraction gives the index of the request.
        // The row with the split host expects -1 without any lookups because its list of requests
        // is empty.
        EXPECT_EQ(missing == nullptr ? -1 : missing - requests.data(), c.missing);
    }
}

}  // namespace
