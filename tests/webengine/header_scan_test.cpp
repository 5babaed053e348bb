// Reading a header block fast must not change what is read: a block split at any
// byte reads as the whole block does, the fields the engine asks for by name
// answer as any other field, and names compare without regard to case only for
// letters. Start lines split into the same words wherever a word meets the end of
// a sixteen-byte step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webengine/base/StringUtil.h"
#include "webengine/base/WebEngineException.h"
#include "webengine/http/HTTPHeader.h"
#include "webengine/http/HTTPSyntax.h"
#include "webengine/http/Request.h"

using namespace QOV;

namespace {

struct Read {
    size_t taken = 0;
    bool complete = false;
    std::string output;
    std::string error;  // what ended the connection, if anything did
};

Read readInTwo(const std::string& bytes, size_t split) {
    Read r;
    HTTPHeader h;
    try {
        r.taken = h.input(bytes.data(), split);
        if (r.taken == split && h.needsInput())
            r.taken += h.input(bytes.data() + split, bytes.size() - split);
        r.complete = h.isMetadataComplete();
        r.output = StringUtil::output(h);
    } catch (const WebEngineException& e) {
        r.error = e.what();
    }
    return r;
}

TEST(HeaderScan, ABlockSplitAtAnyByteReadsAsTheWholeBlock) {
    const std::string blocks[] = {
        // Lines longer and shorter than sixteen bytes, a continuation, a lone LF
        // line end, then CR LF lines again, and what follows the block.
        "Host: www.example.test\r\nX: 1\r\n\t2\r\nA-Very-Long-Field-Name-Here: v\nB: 2\r\n"
        "Content-Length: 12\r\n\r\nBODY",
        "A: 1\nB: 2\n\nNEXT",
        std::string("Host: good.test\r\nX-Y: a") + '\0' + "b\r\nZ: 1\r\n\r\n",
        "Host: h\r\nX-A: a\rB: 1\r\n\r\n",
        "Good: 1\r\nBad Name: 2\r\n\r\n",
    };
    for (const std::string& bytes : blocks) {
        const Read whole = readInTwo(bytes, bytes.size());
        for (size_t split = 0; split <= bytes.size(); ++split) {
            SCOPED_TRACE(StringUtil::escapeForLog(bytes) + " split " + std::to_string(split));
            const Read r = readInTwo(bytes, split);
            EXPECT_EQ(r.error, whole.error);
            if (!whole.error.empty()) continue;
            EXPECT_EQ(r.taken, whole.taken);
            EXPECT_EQ(r.complete, whole.complete);
            EXPECT_EQ(r.output, whole.output);
        }
    }
    EXPECT_EQ(readInTwo(blocks[2], blocks[2].size()).error, "NUL in header line");
    EXPECT_EQ(readInTwo(blocks[3], blocks[3].size()).error, "Bare CR in header");
    EXPECT_EQ(readInTwo(blocks[4], blocks[4].size()).error, "Invalid header line");
    EXPECT_EQ(readInTwo(blocks[0], blocks[0].size()).taken, blocks[0].size() - 4);
}

TEST(HeaderScan, NamesSeenInTheLineScanAreCheckedAsAnyOther) {
    struct Case {
        std::string lines;  // field lines between a first and a last one
        std::string error;  // empty: the block is read
        std::string name;   // a field then asked for, and its value
        std::string value;
    };
    const Case cases[] = {
        {"Fifteen-Bytes-N: a\r\n", "", "fifteen-bytes-n", "a"},
        {"Sixteen-Bytes-Nm: b\r\n", "", "SIXTEEN-BYTES-NM", "b"},
        {"Seventeen-Bytes-N: c\r\n", "", "seventeen-bytes-n", "c"},
        {"X_Y!#$%&'*+.^`|~: d\r\n", "", "x_y!#$%&'*+.^`|~", "d"},
        {"Sixteen-Bytes-Nm : b\r\n", "Invalid header line", "", ""},
        {"Fifteen-Bytes-N\t: b\r\n", "Invalid header line", "", ""},
        {": no name\r\n", "Invalid header line", "", ""},
        {"No-Colon-At-All-In-Line\r\n", "Invalid header line", "", ""},
        {"Na(me): e\r\n", "Invalid header line", "", ""},
        {"\xc3\xa9t\xc3\xa9: e\r\n", "Invalid header line", "", ""},
    };
    for (const Case& c : cases) {
        const std::string bytes = "Host: h\r\n" + c.lines + "Last: z\r\n\r\nNEXT-REQUEST-BYTES";
        SCOPED_TRACE(StringUtil::escapeForLog(bytes));
        const Read whole = readInTwo(bytes, bytes.size());
        EXPECT_EQ(whole.error, c.error);
        for (size_t split = 0; split <= bytes.size(); ++split)
            EXPECT_EQ(readInTwo(bytes, split).error, c.error) << split;
        if (!c.error.empty()) continue;
        HTTPHeader h;
        ASSERT_EQ(h.input(bytes.data(), bytes.size()), bytes.size() - 18);
        EXPECT_EQ(h.getFieldValue(c.name), c.value);
        EXPECT_EQ(h.getFieldValue("last"), "z");
    }
}

TEST(HeaderScan, ManyLinesKeepEveryField) {
    std::string block;
    for (int k = 0; k < 100; ++k)
        block.append("F")
            .append(std::to_string(k))
            .append(": v")
            .append(std::to_string(k))
            .append("\r\n");
    block += "Host: h\r\n\r\n";
    HTTPHeader h;
    ASSERT_EQ(h.input(block.data(), block.size()), block.size());
    for (int k = 0; k < 100; ++k)
        EXPECT_EQ(h.getFieldValue(std::string("f").append(std::to_string(k))),
                  std::string("v").append(std::to_string(k)));
    EXPECT_EQ(h.getFieldValue("host"), "h");
    h.setFieldValue("F0", "w");
    EXPECT_EQ(h.getFieldValue("F0"), "w");
    EXPECT_EQ(h.getFieldValue("F99"), "v99");
    EXPECT_EQ(h.fieldCount("F0"), 1u);
    HTTPHeader passed;
    ASSERT_EQ(passed.input(block.data(), block.size()), block.size());
    EXPECT_EQ(StringUtil::output(passed), block);
}

TEST(HeaderScan, ACommaInAnyHostValueIsRefused) {
    struct Case {
        std::string request;
        bool refused;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: a.test\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: a.test,b.test\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nhost: a.test\r\n ,b.test\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: a.test\r\nX: a,b\r\n\r\n", false},
        {"CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443,b.test\r\n\r\n", true},
        {"CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(StringUtil::escapeForLog(c.request));
        Request r;
        std::string error;
        try {
            EXPECT_EQ(r.input(c.request.data(), c.request.size()), c.request.size());
        } catch (const WebEngineException& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.refused ? "More than one Host" : "");
    }
}

TEST(HeaderScan, TheHostReadInPlaceIsTheHostValue) {
    struct Case {
        std::string request;
        const char* host;  // nullptr: no Host field
    };
    // A Host on several lines reads as a server that accepts folds reads it: each
    // fold is one space, whatever blanks it was written with.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: www.example.test:8080\r\n\r\n", "www.example.test:8080"},
        {"GET / HTTP/1.1\r\nhost:\t [::1]:81 \t\r\nX: 1\r\n\r\n", "[::1]:81"},
        {"GET / HTTP/1.1\r\nHost:\r\n\r\n", ""},
        {"GET / HTTP/1.1\r\nHost: a.\r\n\texample.test\r\n\r\n", "a. example.test"},
        {"GET / HTTP/1.1\r\nHost: a \t\r\n \t b\n\tc\r\n\r\n", "a b c"},
        {"GET / HTTP/1.1\r\nHost:\r\n\tb\r\n\r\n", " b"},
        {"GET / HTTP/1.1\r\nX: 1\r\n\r\n", nullptr},
        {"CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n", "a.test:443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(StringUtil::escapeForLog(c.request));
        Request r;
        ASSERT_EQ(r.input(c.request.data(), c.request.size()), c.request.size());
        std::string_view host = "unset";
        std::string spare;
        ASSERT_EQ(r.hostField(host, spare), c.host != nullptr);
        if (c.host != nullptr) {
            EXPECT_EQ(host, c.host);
        }
    }
}

TEST(HeaderScan, FieldsAskedByNameAnswerAsAnyField) {
    HTTPHeader h;
    const std::string block =
        "HOST: a\r\nhost: b\r\nPost: x\r\nContent-Length: 5\r\n\tmore\r\nContent-Lengthy: 7\r\n"
        "Upgradd: u\r\nTRANSFER-ENCODING: chunked\r\n\r\n";
    ASSERT_EQ(h.input(block.data(), block.size()), block.size());
    EXPECT_EQ(h.fieldCount("Host"), 2u);
    EXPECT_EQ(h.getFieldValue("Host"), "a,b");
    EXPECT_EQ(h.getFieldValue("content-length"), "5\tmore");
    EXPECT_EQ(h.getFieldValue("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(h.hasField("Upgrade"));
    EXPECT_EQ(h.getFieldValue("Upgradd"), "u");
    EXPECT_EQ(h.getFieldValue("Content-Lengthy"), "7");
    // Only letters match without regard to case: a byte 0x20 away from "-" or
    // from a letter is another name.
    EXPECT_FALSE(h.hasField("Content\rLength"));
    EXPECT_FALSE(h.hasField("Content-Lengt\x08"));
    EXPECT_FALSE(h.hasField(std::string("\x08ost")));

    // Edits keep the answers.
    h.deleteField("host");
    EXPECT_FALSE(h.hasField("Host"));
    EXPECT_EQ(h.fieldCount("HOST"), 0u);
    h.setFieldValue("Host", "c");
    EXPECT_EQ(h.fieldCount("host"), 1u);
    EXPECT_EQ(h.getFieldValue("host"), "c");
    EXPECT_EQ(h.getFieldValue("Content-Length"), "5\tmore");
}

// Lines are found sixty-four bytes at a time: each kind of line reads the same
// wherever it falls against those steps and against the end of the input, also
// when a tab or another control byte comes before its end.
TEST(HeaderScan, LinesReadTheSameAtEveryOffset) {
    struct Case {
        std::string line;   // follows a filler line of every length
        std::string error;  // empty: read, and field "k" has value
        std::string value;
    };
    const Case cases[] = {
        {"K: v\tw\x01x\r\n", "", "v\tw\x01x"},
        {"k: a\r\n\tb\r\n", "", "a\tb"},
        {"A-Rather-Long-Field-Name-Past-Sixteen: 1\r\nK: 2\r\n", "", "2"},
        {"Odd_Name.1: 1\r\nK: 3\r\n", "", "3"},
        {"K : 1\r\n", "Invalid header line", ""},
        {"K\x01: 1\r\n", "Invalid header line", ""},
        {std::string("K: a\0b\r\n", 9), "NUL in header line", ""},
        {"K: a\rb\r\n", "Bare CR in header", ""},
    };
    for (const Case& c : cases) {
        for (size_t fill = 0; fill < 140; ++fill) {
            const std::string block = "F: " + std::string(fill, 'x') + "\r\n" + c.line + "\r\nNEXT";
            SCOPED_TRACE(StringUtil::escapeForLog(c.line) + " after " + std::to_string(fill));
            HTTPHeader h;
            std::string error;
            size_t taken = 0;
            try {
                taken = h.input(block.data(), block.size());
            } catch (const WebEngineException& e) {
                error = e.what();
            }
            EXPECT_EQ(error, c.error);
            if (!error.empty()) continue;
            EXPECT_EQ(taken, block.size() - 4);
            EXPECT_TRUE(h.isMetadataComplete());
            EXPECT_EQ(h.getFieldValue("k"), c.value);
            EXPECT_EQ(h.getFieldValue("F"), std::string(fill, 'x'));
        }
    }
}

// The engine asks for its own fields by id: each id answers as its name does,
// with repeats, folds, values read in place or joined, absent fields and edits.
TEST(HeaderScan, FieldsAskedByIdAnswerAsByName) {
    using Field = HTTPHeader::Field;
    const std::pair<Field, std::string> fields[] = {
        {Field::kHost, "Host"},
        {Field::kContentLength, "Content-Length"},
        {Field::kTransferEncoding, "Transfer-Encoding"},
        {Field::kConnection, "Connection"},
        {Field::kUpgrade, "Upgrade"},
        {Field::kContentType, "Content-Type"},
        {Field::kContentEncoding, "Content-Encoding"},
        {Field::kContentDisposition, "Content-Disposition"},
    };
    auto expectSame = [&](const HTTPHeader& h) {
        for (const auto& [id, name] : fields) {
            SCOPED_TRACE(name);
            EXPECT_EQ(h.hasField(id), h.hasField(name));
            EXPECT_EQ(h.fieldCount(id), h.fieldCount(name));
            EXPECT_EQ(h.getFieldValue(id), h.getFieldValue(name));
            std::string_view byId = "unset", byName = "unset";
            std::string spareId, spareName;
            EXPECT_EQ(h.fieldValueView(id, byId, spareId),
                      h.fieldValueView(name, byName, spareName));
            EXPECT_EQ(byId, byName);
        }
    };
    const std::string blocks[] = {
        "HOST: a\r\nhost: b\r\nContent-Length: 5\r\n\tmore\r\nTRANSFER-ENCODING: chunked\r\n"
        "connection: keep-alive, Upgrade\r\nUpgrade: websocket \r\ncontent-type:text/html\r\n"
        "Content-Encoding: gzip\r\nContent-Encoding: br\r\nContent-Disposition: attachment\r\n\r\n",
        "Content-Lengthy: 7\r\nHosts: x\r\nX: 1\r\n\r\n",
        "Host:\r\n\tb\r\nUpgrade:\r\n\r\n",
    };
    for (const std::string& block : blocks) {
        SCOPED_TRACE(StringUtil::escapeForLog(block));
        HTTPHeader h;
        ASSERT_EQ(h.input(block.data(), block.size()), block.size());
        expectSame(h);
        h.deleteField("host");
        h.setFieldValue("Content-Type", "a/b");
        h.setFieldValue("Connection", " close ");
        expectSame(h);
        EXPECT_FALSE(h.hasField(Field::kHost));
        EXPECT_EQ(h.getFieldValue(Field::kConnection), "close");
    }
}

TEST(StringUtil, EqualsIgnoringCaseOnlyFoldsLetters) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const std::string lower = "abcdefghijklmnopqrstuvwxyz-0123";
    const Case cases[] = {
        {"", "", true},
        {"a", "A", true},
        {"Host", "hOST", true},
        {"x-forwarded-for", "X-Forwarded-For", true},
        {lower, "ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123", true},
        {"@", "`", false},
        {"[", "{", false},
        {"abcdefgh]", "ABCDEFGH}", false},
        {"\xc1", "\xe1", false},
        {"abcdefghi", "abcdefgh", false},
        {"abcdefghijklmnop", "abcdefghijklmnoq", false},
        {"abcdefghijklmnopq", "abcdefghijklmnopQ", true},
        {std::string("ab\0d", 4), std::string("AB\0D", 4), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StringUtil::equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(StringUtil::equalsIgnoringCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
    // A difference at any place of a long name is seen.
    for (size_t i = 0; i < lower.size(); ++i) {
        std::string other = lower;
        other[i] = '!';
        EXPECT_FALSE(StringUtil::equalsIgnoringCase(lower, other)) << i;
    }
}

TEST(StartLineWords, SplitOnEverySeparatorWhereverWordsEnd) {
    struct Case {
        std::string line;
        std::vector<std::string> first;  // the first three words
        size_t count;
        std::string last;
    };
    const std::string longWord = "/" + std::string(40, 'a');
    const Case cases[] = {
        {"", {}, 0, ""},
        {" \t\v\f\r ", {}, 0, ""},
        {"GET /abcdefghijk", {"GET", "/abcdefghijk"}, 2, "/abcdefghijk"},  // sixteen bytes
        {"GET /0123456789ab HTTP/1.1", {"GET", "/0123456789ab", "HTTP/1.1"}, 3, "HTTP/1.1"},
        {"GET /0123456789a HTTP/1.1", {"GET", "/0123456789a", "HTTP/1.1"}, 3, "HTTP/1.1"},
        {"A" + std::string(15, ' ') + "B", {"A", "B"}, 2, "B"},
        {std::string(31, ' ') + "X", {"X"}, 1, "X"},
        {"\v\fGET\t/x\rHTTP/1.1  ", {"GET", "/x", "HTTP/1.1"}, 3, "HTTP/1.1"},
        {"GET " + longWord + " HTTP/1.1", {"GET", longWord, "HTTP/1.1"}, 3, "HTTP/1.1"},
        {"a b c d e", {"a", "b", "c"}, 5, "e"},
        {"x\ny", {"x\ny"}, 1, "x\ny"},  // LF is no separator inside a line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(StringUtil::escapeForLog(c.line));
        const StartLineWords w = startLineWords(c.line);
        ASSERT_EQ(w.size(), c.count);
        for (size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(w[i], c.first[i]) << i;
        if (c.count != 0) {
            EXPECT_EQ(w.back(), c.last);
        }
    }
}

}  // namespace
