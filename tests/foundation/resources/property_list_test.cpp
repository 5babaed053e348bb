/*
 * Exercises reading and writing property lists in their XML and binary forms, in memory and
 * through files. Most tests write a value, read it back and compare; others feed in text or bytes
 * built by hand, so the reader is also checked against input that the writer did not produce. For
 * the binary form, small builders assemble numbered objects into a complete list, which lets a
 * test express cycles, shared references and false counts. Failures are checked through the
 * returned result and often its message, which must give the reason or the place. File tests each
 * work in a scratch directory of their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "foundation/resources/PrintValue.h"
#include "foundation/resources/PropertyList.h"
#include "foundation/resources/TempDir.h"

namespace foundation {
namespace {

using testing_resources::TempDir;
using namespace std::string_literals;

const PropertyListFormat kFormats[] = {PropertyListFormat::Xml, PropertyListFormat::Binary};

const char* name(PropertyListFormat f) {
    return f == PropertyListFormat::Xml ? "XML" : "binary";
}

// A failure in either direction is recorded without ending the test, and nil is returned. Nil has
// no property-list form, so it cannot equal a value that the caller expected to survive, and the
// caller's comparison fails as well.
Value roundTrip(const Value& v, PropertyListFormat f) {
    Result<std::string> bytes = writePropertyList(v, f);
    EXPECT_TRUE(bytes.ok()) << name(f) << ": " << bytes.error();
    if (!bytes) return Value();
    Result<Value> back = readPropertyList(bytes.value());
    EXPECT_TRUE(back.ok()) << name(f) << ": " << back.error();
    return back ? back.value() : Value();
}

Data allBytes() {
    Data d;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int b = 0; b < 256; ++b) d.push_back(static_cast<uint8_t>(b));
    return d;
}

// Every kind but nil, with the values that tend to break a mapping: the integer
// extremes, a negative number, reals that need all their digits, XML's special
// characters, text beyond ASCII, all byte values, empty containers and dates before
// and after the property-list reference date (2001-01-01).
Value everyKind() {
    // The tiny real is subnormal and the huge one is the largest finite double. The characters
    // beyond ASCII take two, three and four bytes in UTF-8; the last needs a surrogate pair
    // wherever text is held as UTF-16.
    return Value(Dictionary{
        {"yes", true},
        {"no", false},
        {"int", Value(int64_t{42})},
        {"negative", Value(int64_t{-7})},
        {"max", Value(INT64_MAX)},
        {"min", Value(INT64_MIN)},
        {"real", 0.1},
        {"tiny", -2.5e-310},
        {"huge", 1.7976931348623157e308},
        {"string", "<a href=\"x\">&amp;</a> \xC3\xA9\xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"empty string", ""},
        {"data", allBytes()},
        {"empty data", Data()},
        {"date", Date{1704164645}},  // 2024-01-02T03:04:05Z
        {"old date", Date{86400}},   // 1970-01-02, before the reference date
        {"array", Array{1, "two", Array{3.5, Dictionary{}}, Array{}}},
        {"empty dict", Dictionary{}},
        {"", "empty key"},
    });
}

TEST(PropertyList, EveryKindRoundTripsInBothFormats) {
    Value v = everyKind();
    for (auto f : kFormats) EXPECT_EQ(roundTrip(v, f), v) << name(f);
}

TEST(PropertyList, TopLevelScalarsRoundTrip) {
    const Value values[] = {true,          Value(int64_t{-1}), 2.5,    "text",
                            Data{1, 2, 3}, Date{1e9},          Array{}};
    for (auto f : kFormats)
        for (const Value& v : values)
            EXPECT_EQ(roundTrip(v, f), v) << name(f) << " " << v.description();
}

TEST(PropertyList, BinaryKeepsSubSecondDatesXmlKeepsWholeSeconds) {
    struct Case {
        double seconds;
        double xml;  // what the XML form keeps
    } cases[] = {
        {1704164645.25, 1704164645}, {86400.5, 86400},  // before the reference date
    };
    // The fraction has to be dropped downwards, also for dates before 2001. Counted from the
    // reference date, 86400.5 is -978220799.5; cutting that towards zero would give 86401 instead
    // of the expected 86400.
    for (const Case& c : cases) {
        EXPECT_EQ(roundTrip(Date{c.seconds}, PropertyListFormat::Binary), Value(Date{c.seconds}));
        EXPECT_EQ(roundTrip(Date{c.seconds}, PropertyListFormat::Xml), Value(Date{c.xml}));
    }
}

TEST(PropertyList, ReadsAHandWrittenXmlList) {
    const char* xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<!-- a comment <array> that is not one -->
	<key>Interval</key><integer>-3600</integer>
	<key>Ratio</key><real>0.5</real>
	<key>Enabled</key><true/>
	<key>Since</key><date>2024-01-02T03:04:05Z</date>
	<key>Blob</key><data>AAEC/w==</data>
	<key>Names</key><array><string>a &amp; b</string><string></string></array>
</dict>
</plist>
)";
    Result<Value> v = readPropertyList(xml);
    ASSERT_TRUE(v.ok()) << v.error();
    // The data element is base64: AAEC gives the bytes 0, 1, 2 and /w== gives 255. The array
    // expects the entity decoded and the empty string element kept as an element.
    EXPECT_EQ(v.value(), Value(Dictionary{
                             {"Interval", Value(int64_t{-3600})},
                             {"Ratio", 0.5},
                             {"Enabled", true},
                             {"Since", Date{1704164645}},
                             {"Blob", Data{0, 1, 2, 255}},
                             {"Names", Array{"a & b", ""}},
                         }));
}

TEST(PropertyList, NilCannotBeWrittenAndTheErrorSaysWhere) {
    // The place is a path of dictionary keys and array indexes counted from zero, so a nil behind
    // "a" and "b" under Servers is at /Servers/2. A nil root is just "/".
    struct Case {
        Value value;
        const char* where;
    } cases[] = {
        {Value(), "/:"},
        {Value(Dictionary{{"Servers", Array{"a", "b", Value()}}}), "/Servers/2:"},
    };
    for (const Case& c : cases)
        for (auto f : kFormats) {
            Result<std::string> r = writePropertyList(c.value, f);
            ASSERT_FALSE(r.ok());
            EXPECT_NE(r.error().find(c.where), std::string::npos) << r.error();
            EXPECT_NE(r.error().find("nil"), std::string::npos) << r.error();
        }
}

TEST(PropertyList, ValuesWithoutAPropertyListFormAreRefused) {
    // Strings holding NUL are given an explicit length, since a plain literal would end at the NUL
    // and become valid text. Keys have to meet the same rules as string values. The two dates lie
    // about 3.12e9 s after and 3.19e9 s before 2001, both outside the 2^31 s range of about
    // 2.15e9.
    const Value values[] = {
        Value(std::string("a\0b", 3)),
        Value(Dictionary{{std::string("k\0", 2), 1}}),
        Value("\xFF\xFE not UTF-8"),
        Value("\xC0\xAF"),      // overlong '/'
        Value("\xED\xA0\x80"),  // a surrogate
        Value("cut \xE2\x82"),
        Value(Dictionary{{"\xE9t\xE9", 1}}),
        Value(Date{4102444800}),   // 2100-01-01, beyond 2^31 s after 2001
        Value(Date{-2208988800}),  // 1900-01-01
    };
    for (const Value& v : values)
        for (auto f : kFormats) EXPECT_FALSE(writePropertyList(v, f).ok()) << v.description();
}

TEST(PropertyList, FileRoundTripAndAFailedWriteKeepsTheOldFile) {
    TempDir dir;
    std::string file = dir / "prefs.plist";
    for (auto f : kFormats) {
        ASSERT_TRUE(writePropertyListFile(file, everyKind(), f).ok());
        Result<Value> back = readPropertyListFile(file);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(back.value(), everyKind());
    }
    // The file now holds the binary form from the last pass of the loop. The array with a nil in
    // it must fail without touching those bytes.
    std::string before = TempDir::read(file);
    Status s = writePropertyListFile(file, Value(Array{Value()}), PropertyListFormat::Xml);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(TempDir::read(file), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
        << "no temporary file is left behind";
}

TEST(PropertyList, ReplacingAFileKeepsItsPermissions) {
    TempDir dir;
    std::string file = dir.write("secret.plist", "old");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_TRUE(
        writePropertyListFile(file, Value(Dictionary{{"k", 1}}), PropertyListFormat::Binary));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask removes the file type bits, leaving the permissions alone to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PropertyList, TruncatedFilesAreErrorsThatNameTheFile) {
    TempDir dir;
    for (auto f : kFormats) {
        std::string bytes = writePropertyList(everyKind(), f).value();
        // Cut in the middle, and near the end: inside the binary trailer, inside the
        // XML closing tag after the root value is complete.
        for (size_t keep : {bytes.size() / 2, bytes.size() - 3}) {
            std::string file = dir.write("cut.plist", bytes.substr(0, keep));
            Result<Value> r = readPropertyListFile(file);
            EXPECT_FALSE(r.ok()) << name(f) << " cut to " << keep;
            // Searching backwards from position 0 can match only at the start, so this checks that
            // the message begins with the file's path.
            EXPECT_EQ(r.error().rfind(file + ": ", 0), 0u) << r.error();
        }
    }
}

TEST(PropertyList, UnreadableInputIsAnError) {
    TempDir dir;
    EXPECT_FALSE(readPropertyListFile(dir / "missing.plist").ok());
    EXPECT_FALSE(readPropertyListFile(dir.path().string()).ok());  // a directory
    // The last input needs the s suffix: it keeps the NULs inside the string, where a plain
    // literal would be cut at the first one.
    const std::string inputs[] = {
        "",
        "not a plist",
        "bplist00",
        "<plist><dict><key>a</key></plist>",
        "<plist><dict><key>a\0b</key><string>x\0</string></dict></plist>"s,
    };
    for (const std::string& in : inputs) EXPECT_FALSE(readPropertyList(in).ok()) << in;
}

// A binary list: header, the given objects, an offset table and a trailer, with
// two-byte offsets and references. `objects` holds each object's bytes.
std::string binaryList(const std::vector<std::string>& objects) {
    // Eight bytes, most significant first: filled from the last byte backwards while v is shifted
    // down.
    auto be64 = [](size_t v) {
        std::string b(8, '\0');
        for (int k = 7; k >= 0; --k, v >>= 8) b[k] = static_cast<char>(v & 0xFF);
        return b;
    };
    std::string out = "bplist00";
    std::string table;
    // Each offset is taken before its object is appended, so it marks the object's first byte. Two
    // bytes limit where an object may start to 65535, not how long it is: a large object works as
    // long as it comes last.
    for (const std::string& o : objects) {
        table += static_cast<char>(out.size() >> 8);
        table += static_cast<char>(out.size() & 0xFF);
        out += o;
    }
    size_t tableOffset = out.size();
    out += table;
    // The trailer is 32 bytes: these six zeros, the two sizes, then three eight-byte numbers for
    // the object count, the root's index and the table's offset. The root index is 0, so the first
    // object given is the root.
    out += std::string(6, '\0');
    out += '\x02';  // offset size
    out += '\x02';  // reference size
    out += be64(objects.size()) + be64(0) + be64(tableOffset);
    return out;
}

// An array object referring to the given objects.
std::string array(std::initializer_list<size_t> refs) {
    // The low four bits hold the count, so this form works for at most 14 references; 15 there
    // announces a separate count. For example, array({1}) gives the bytes A1 00 01.
    std::string o(1, static_cast<char>(0xA0 | refs.size()));
    for (size_t r : refs) {
        o += static_cast<char>(r >> 8);
        o += static_cast<char>(r & 0xFF);
    }
    return o;
}

// `levels` arrays, each holding the next, around one integer.
std::vector<std::string> chain(size_t levels) {
    std::vector<std::string> objects;
    // Object k refers to object k + 1, and the last array refers to the integer 1 added after the
    // loop. chain(2) is therefore A1 00 01, A1 00 02, 10 01.
    for (size_t k = 0; k < levels; ++k) objects.push_back(array({k + 1}));
    objects.push_back("\x10\x01");
    return objects;
}

TEST(PropertyList, HostileBinaryListsAreRefused) {
    // Each array holds its successor twice: 2^40 values once shared references are
    // expanded, from a few hundred bytes.
    std::vector<std::string> doubling;
    for (size_t k = 0; k < 40; ++k) doubling.push_back(array({k + 1, k + 1}));
    doubling.push_back("\x10\x01");

    // Ten doubling arrays around one 64 KiB data object: 64 MiB once expanded.
    std::vector<std::string> doublingData;
    for (size_t k = 0; k < 10; ++k) doublingData.push_back(array({k + 1, k + 1}));
    // 4F marks data whose count follows, and 12 a four-byte integer, here 0x00010000 = 65536. The
    // length of 6 is explicit because the header contains NULs.
    doublingData.push_back(std::string("\x4F\x12\x00\x01\x00\x00", 6) + std::string(65536, 'x'));

    // Each case names a part of the expected message, so a list refused for some other reason
    // fails the test. In the first, 53 is an ASCII string of three characters; its literal is
    // split because the "a" would otherwise be read as another hex digit. "Count past the end"
    // claims 127 references and supplies none.
    struct Case {
        const char* what;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"ASCII string holding NUL",
         binaryList({array({1}), std::string("\x53"
                                             "a\0b",
                                             4)}),
         "NUL"},
        {"UTF-16 string holding NUL", binaryList({std::string("\x62\x00\xE9\x00\x00", 5)}), "NUL"},
        {"doubling data", binaryList(doublingData), "bytes of text and data"},
        {"array holding itself", binaryList({array({0})}), "cycle"},
        {"reference past the objects", binaryList({array({5})}), "missing object"},
        {"count past the end", binaryList({"\xAF\x10\x7F"}), "outside"},
        {"doubling arrays", binaryList(doubling), "values"},
        {"300 nested arrays", binaryList(chain(300)), "nested"},
    };
    for (const Case& c : cases) {
        Result<Value> r = readPropertyList(c.bytes);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
    }
    // The same chain of arrays is fine when short enough.
    Result<Value> fine = readPropertyList(binaryList(chain(100)));
    ASSERT_TRUE(fine.ok()) << fine.error();
    // One array is already here, so the loop adds 99 to reach the 100 levels of the chain.
    Value expected = Array{1};
    for (size_t k = 1; k < 100; ++k) expected = Array{expected};
    EXPECT_EQ(fine.value(), expected);
}

TEST(PropertyList, KeyedArchiveUidReadsAsItsXmlForm) {
    // 80 05 is a one-byte UID of value 5, which the reader must turn into a dictionary with the
    // single key CF$UID.
    Result<Value> r = readPropertyList(binaryList({array({1}), "\x80\x05"}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), Value(Array{Dictionary{{"CF$UID", 5}}}));
}

TEST(PropertyList, DeepNestingIsRefusedNotACrash) {
    // Nested far enough to overflow the parser library's recursion on its own.
    const size_t levels = 200000;
    std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (size_t k = 0; k < levels; ++k) xml += "<array>";
    for (size_t k = 0; k < levels; ++k) xml += "</array>";
    xml += "</plist>";
    Result<Value> r = readPropertyList(xml);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("nested"), std::string::npos) << r.error();

    // At the limit it still reads and writes.
    Value v = Array{};
    // The empty array counts as the first level, so v ends up exactly kMaxPropertyListDepth arrays
    // deep.
    for (size_t k = 1; k < kMaxPropertyListDepth; ++k) v = Array{v};
    for (auto f : kFormats) EXPECT_EQ(roundTrip(v, f), v) << name(f);
    // Even the first element, v inside one more array, is a level beyond the limit; the second
    // lies deeper still.
    EXPECT_FALSE(writePropertyList(Array{v, Array{Array{v}}}, PropertyListFormat::Xml).ok());
}

}  // namespace
}  // namespace foundation
