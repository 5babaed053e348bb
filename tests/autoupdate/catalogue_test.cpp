/*
 * Builds catalogues in memory with publish::Catalogue, changes one detail at a time and checks
 * what the parser, the checksum check, the comparison and the restart index make of them. Most
 * parser tests go from small() through bytes(key()) to parse(), which gathers result, error,
 * entries and folders in one Parsed. Paths go in with backslashes and come out with forward
 * slashes, and entries come out in EntrySet order, not in the order they were written. Tests that
 * need files create their own RootDir, so they share only the helpers and constants at the top.
 */
#include "autoupdate/catalogue/Catalogue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "CatalogueWriter.h"
#include "UpdateFixture.h"

using namespace autoupdate;
using update_test::RootDir;

namespace {

const char* kProduct = "{0F3A9C2E-5B7D-4E61-9A8B-1C2D3E4F5A6B}";

// The catalogue bytes and every checksum compared with them must use the same key. parseCatalogue
// takes no key, so the key matters only to the writer and the checksum functions.
const Key8& key() {
    return defaultUpdateKeys().catalogue;
}

// The valid starting point the cases modify. Its folder list names "share\doc" without "share",
// and ParsesFoldersAndRecords expects exactly those two back, so the parser must not add parent
// folders by itself.
publish::Catalogue small() {
    publish::Catalogue c;
    c.productId = kProduct;
    c.folders = {"bin", "share\\doc"};
    c.records = {{"bin\\tool", 10, 0x1111, 0}, {"share\\doc\\README", 20, 0x2222, 0}};
    return c;
}

// `depth` folders, "\\" separated, with a trailing separator.
std::string nested(int depth) {
    std::string p;
    for (int i = 0; i < depth; ++i) p += "d\\";
    return p;
}
std::string slashed(std::string p) {
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
}

// Both 0 and 1 are real error codes, so error starts at -1 to show that none was set.
struct Parsed {
    int result = 0;
    int error = -1;
    EntrySet entries;
    std::vector<std::string> folders;
};

// Returns entries and folders even when parsing fails, because the tests also check what was
// collected before the refusal.
Parsed parse(const std::string& bytes, std::vector<std::string> ids = {kProduct}) {
    Parsed p;
    p.result = parseCatalogue(bytes, ids, p.entries, &p.folders, p.error);
    return p;
}

// Keeps the set's order, so expected lists must be written in comparison order: by path, ignoring
// case.
std::vector<std::string> paths(const EntrySet& set) {
    std::vector<std::string> out;
    for (const auto& e : set) out.push_back(e.path);
    return out;
}

}  // namespace

TEST(Catalogue, ParsesFoldersAndRecords) {
    auto p = parse(small().bytes(key()));
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.folders, (std::vector<std::string>{"bin", "share/doc"}));
    EXPECT_EQ(paths(p.entries), (std::vector<std::string>{"bin/tool", "share/doc/README"}));
    EXPECT_EQ(p.entries.begin()->size, 10u);
    EXPECT_EQ(p.entries.begin()->checksum, 0x1111u);
}

// Error 1 is a format error; error 0 means the catalogue's product is not among the ids, and an
// empty id list matches nothing rather than everything. Folders are read before records, so a
// refused folder leaves no entries, while a refused record leaves those read before it.
TEST(Catalogue, FormTable) {
    struct Case {
        const char* name;
        std::function<void(publish::Catalogue&)> change;
        std::vector<std::string> ids;
        int result;
        int error;
        std::vector<std::string> entries;
    } cases[] = {
        {"identifier in other case",
         [](auto& c) { c.formatId = "{546d99e5-a8f5-49A5-bf8b-93a516f7fd83}"; },
         {kProduct},
         0,
         -1,
         {"bin/tool", "share/doc/README"}},
        {"product id in other case",
         [](auto& c) { c.productId = "{0f3a9c2e-5b7d-4e61-9a8b-1c2d3e4f5a6b}"; },
         {kProduct},
         0,
         -1,
         {"bin/tool", "share/doc/README"}},
        {"other identifier",
         [](auto& c) { c.formatId = "{546D99E5-A8F5-49a5-BF8B-93A516F7FD84}"; },
         {kProduct},
         1,
         1,
         {}},
        {"byte 39 not 1", [](auto& c) { c.versionByte = 2; }, {kProduct}, 1, 1, {}},
        {"other product",
         [](auto& c) { c.productId = "{00000000-0000-0000-0000-000000000000}"; },
         {kProduct},
         1,
         0,
         {}},
        {"no product ids", [](auto&) {}, {}, 1, 0, {}},
        {"record length 7", [](auto& c) { c.records[0].lengthField = 7; }, {kProduct}, 1, 1, {}},
        {"record length 1033",
         [](auto& c) { c.records[0].lengthField = 1033; },
         {kProduct},
         1,
         1,
         {}},
        {"record length 8", [](auto& c) { c.records[0].lengthField = 8; }, {kProduct}, 1, 1, {}},
        {"no records", [](auto& c) { c.records.clear(); }, {kProduct}, 0, -1, {}},
        {".. in a file",
         [](auto& c) {
             // Appended after two good records, so the expected entries show that parsing stops
             // here without taking back what it already stored.
             c.records.push_back({"bin\\..\\..\\etc\\passwd", 1, 1, 0});
         },
         {kProduct},
         1,
         1,
         {"bin/tool", "share/doc/README"}},
        {".. in a folder", [](auto& c) { c.folders.push_back("..\\up"); }, {kProduct}, 1, 1, {}},
        {"control byte in a file",
         [](auto& c) {
             // The restart index holds one "path,checksum,size" line per entry. In that format
             // this path would spill onto a second line, "forged,1,2,1,1", which reads back as an
             // entry of its own.
             c.records.push_back({"a\nforged,1,2", 1, 1, 0});
         },
         {kProduct},
         1,
         1,
         {"bin/tool", "share/doc/README"}},
        {"control byte in a folder",
         [](auto& c) { c.folders.push_back("x\ty"); },
         {kProduct},
         1,
         1,
         {}},
        {"path naming the folder itself",
         [](auto& c) {
             // The literal is two backslashes. Once outer separators are stripped, nothing is left
             // to name a file, so the record is refused rather than stored with an empty path.
             c.records.push_back({"\\\\", 1, 1, 0});
         },
         {kProduct},
         1,
         1,
         {"bin/tool", "share/doc/README"}},
        {"DS_Store dropped",
         [](auto& c) {
             // The name is matched without regard to case and the record is skipped silently: the
             // parse still succeeds, unlike with an illegal path.
             c.records.push_back({"bin\\.ds_STORE", 1, 1, 0});
         },
         {kProduct},
         0,
         -1,
         {"bin/tool", "share/doc/README"}},
        // The package check walks 32 folders deep at most: deeper is refused here.
        {"file below 32 folders",
         [](auto& c) {
             // Replaces the records instead of appending, so the one expected entry is the deep
             // path itself: 32 folders and then the file, the deepest that is accepted.
             c.records = {{nested(32) + "f", 1, 1, 0}};
         },
         {kProduct},
         0,
         -1,
         {slashed(nested(32)) + "f"}},
        {"file below 33 folders",
         [](auto& c) {
             // One folder more than the case above. The count covers the folders over the file,
             // not the file name.
             c.records.push_back({nested(33) + "f", 1, 1, 0});
         },
         {kProduct},
         1,
         1,
         {"bin/tool", "share/doc/README"}},
        {"folder 32 deep",
         [](auto& c) { c.folders.push_back(nested(32)); },
         {kProduct},
         0,
         -1,
         {"bin/tool", "share/doc/README"}},
        {"folder 33 deep", [](auto& c) { c.folders.push_back(nested(33)); }, {kProduct}, 1, 1, {}},
        {"separators cleaned",
         [](auto& c) {
             // Both kinds of separator are accepted, and leading and trailing ones are dropped:
             // "a\b\" becomes "a/b" and "\c/d/" becomes "c/d".
             c.records = {{"a\\b\\", 1, 1, 0}, {"\\c/d/", 1, 1, 0}};
         },
         {kProduct},
         0,
         -1,
         {"a/b", "c/d"}},
    };
    // Each case changes a fresh small() before it is serialised, so cases cannot affect each
    // other. The error counts only on failure; a success is compared as -1 whatever the parser
    // left there.
    for (auto& c : cases) {
        publish::Catalogue cat = small();
        c.change(cat);
        auto p = parse(cat.bytes(key()), c.ids);
        EXPECT_EQ(p.result, c.result) << c.name;
        EXPECT_EQ(p.result ? p.error : -1, c.error) << c.name;
        EXPECT_EQ(paths(p.entries), c.entries) << c.name;
    }
}

// One refused path must give exactly one log line, and the message does not repeat the path.
TEST(Catalogue, RefusedPathsAreLogged) {
    RootDir root;
    publish::Catalogue cat = small();
    cat.records.push_back({"..\\x", 1, 1, 0});
    EXPECT_EQ(parse(cat.bytes(key())).error, kCatalogueFormat);
    auto log = root.captured();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0],
              "com.zelmor.autoupdate\tcom.zelmor.autoupdate\tError\tlk_cidsync_catalog: illegal "
              "path in catalog");
}

TEST(Catalogue, TruncatedCataloguesAreFormatErrors) {
    std::string bytes = small().bytes(key());
    // Every cut before the end record's last byte leaves a record or field short.
    for (size_t n = 0; n + 4 < bytes.size(); ++n) {
        auto p = parse(bytes.substr(0, n));
        EXPECT_EQ(p.result, 1) << n;
        EXPECT_EQ(p.error, kCatalogueFormat) << n;
    }
}

TEST(Catalogue, FilesAndTheChecksum) {
    RootDir root;
    std::string file = root / "catalogue.bin";
    std::string bytes = small().bytes(key());
    RootDir::write(file, bytes);
    uint32_t checksum = 0;
    uint64_t size = 0;
    int error = -1;
    EXPECT_EQ(lk_cidsync_verify(file, true, checksum, size, error, key()), 0);
    EXPECT_EQ(size, bytes.size());
    // With a stored value to check, the checksum covers everything but the four-byte trailer,
    // while size still counts the whole file.
    EXPECT_EQ(checksum, catalogueChecksum(bytes.substr(0, bytes.size() - 4), key()));

    // Any single changed byte, the trailer included, fails the check.
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::string changed = bytes;
        // Flips one bit, moving to the next bit position with each byte: byte 0 flips bit 0, byte
        // 9 flips bit 1.
        changed[i] = static_cast<char>(changed[i] ^ (1 << (i % 8)));
        uint32_t stored = 0;
        EXPECT_FALSE(verifyCatalogueBytes(changed, key(), stored)) << i;
    }
    struct Case {
        std::string content;  // "-" for no file
        int error;
    } cases[] = {{"-", kCatalogueRead}, {"abc", kCatalogueFormat}, {"", kCatalogueFormat}};
    for (const auto& c : cases) {
        std::string f = root / "case.bin";
        // Every case reuses the same name, so the previous file has to go, or the "-" case would
        // find one.
        update_test::fs::remove(f);
        if (c.content != "-") RootDir::write(f, c.content);
        error = -1;
        EXPECT_EQ(lk_cidsync_verify(f, true, checksum, size, error, key()), 1);
        EXPECT_EQ(error, c.error);
        EntrySet entries;
        // Reset so that the code checked below comes from this call and not from the verify before
        // it.
        error = -1;
        EXPECT_EQ(lk_cidsync_catalog(f, {kProduct}, entries, nullptr, error), 1);
        EXPECT_EQ(error, c.error == kCatalogueRead ? kCatalogueRead : kCatalogueFormat);
    }
    // The whole-file checksum of any file, without a stored value.
    EXPECT_EQ(lk_cidsync_verify(file, false, checksum, size, error, key()), 0);
    EXPECT_EQ(checksum, catalogueChecksum(bytes, key()));
}

TEST(Catalogue, OversizedCatalogueIsRefusedWithoutReadingIt) {
    RootDir root;
    std::string file = root / "huge.bin";
    RootDir::write(file, "x");
    // Extends the one-byte file to one byte over the limit without writing the data, so the test
    // stays cheap. truncate needs an existing file, hence the write before it.
    ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(kMaxCatalogueBytes) + 1), 0);
    uint32_t checksum = 0;
    uint64_t size = 0;
    int error = -1;
    EXPECT_EQ(lk_cidsync_verify(file, true, checksum, size, error, key()), 1);
    EXPECT_EQ(error, kCatalogueFormat);
    EntrySet entries;
    EXPECT_EQ(lk_cidsync_catalog(file, {kProduct}, entries, nullptr, error), 1);
    EXPECT_EQ(error, kCatalogueFormat);
}

TEST(Catalogue, PublishedFolderRoundTrips) {
    RootDir root;
    RootDir::write(root / "pub/bin/tool", "0123456789");
    RootDir::write(root / "pub/share/doc/README", "read me");
    // fromFolder lists every folder on the way down, so "share" appears here although it holds
    // only "doc". The entry's checksum must equal the whole-file checksum under the same key,
    // which is verified further down.
    auto cat = publish::Catalogue::fromFolder(root / "pub", kProduct, key());
    RootDir::write(root / "catalogue.bin", cat.bytes(key()));
    EntrySet entries;
    std::vector<std::string> folders;
    int error = -1;
    ASSERT_EQ(lk_cidsync_catalog(root / "catalogue.bin", {kProduct}, entries, &folders, error), 0);
    EXPECT_EQ(folders, (std::vector<std::string>{"bin", "share", "share/doc"}));
    ASSERT_EQ(entries.size(), 2u);
    uint32_t checksum = 0;
    uint64_t size = 0;
    lk_cidsync_verify(root / "pub/bin/tool", false, checksum, size, error, key());
    EXPECT_EQ(entries.begin()->checksum, checksum);
    EXPECT_EQ(entries.begin()->size, 10u);
}

// Entries are written as path, size, checksum and compared in that order. Ignoring case puts "a"
// before "B", which plain byte order would not, and size 1 with checksum 9 sorts before size 2
// with checksum 1.
TEST(Catalogue, EntryOrderAndCompare) {
    EXPECT_EQ(lk_cidsync_comparision({"A/b", 1, 2}, {"a/B", 1, 2}), 0);
    EXPECT_LT(lk_cidsync_comparision({"a", 9, 9}, {"B", 1, 1}), 0);
    EXPECT_LT(lk_cidsync_comparision({"a", 1, 9}, {"a", 2, 1}), 0);
    EXPECT_LT(lk_cidsync_comparision({"a", 1, 1}, {"a", 1, 2}), 0);
    EXPECT_LT(lk_cidsync_comparision({"a", 1, 1}, {"ab", 1, 1}), 0);

    struct Case {
        const char* name;
        EntrySet fresh, old;
        bool nothing;
        std::vector<std::string> same, changed;
    } cases[] = {
        {"equal up to case",
         {{"A", 1, 1}, {"b", 2, 2}},
         {{"a", 1, 1}, {"B", 2, 2}},
         true,
         {"A", "b"},
         {}},
        {"changed checksum",
         {{"a", 1, 1}, {"b", 2, 3}},
         {{"a", 1, 1}, {"b", 2, 2}},
         false,
         {"a"},
         {"b"}},
        {"new file", {{"a", 1, 1}, {"c", 3, 3}}, {{"a", 1, 1}}, false, {"a"}, {"c"}},
        {"file removed", {{"a", 1, 1}}, {{"a", 1, 1}, {"b", 2, 2}}, false, {"a"}, {}},
        {"both empty", {}, {}, true, {}, {}},
    };
    // Entries in same keep the spelling of the fresh set. A removed file leaves changed empty yet
    // the result is false, so an empty changed set does not prove that the two sets are equal.
    for (const auto& c : cases) {
        EntrySet same, changed;
        EXPECT_EQ(lk_cidsync_compare(c.fresh, c.old, same, changed), c.nothing) << c.name;
        EXPECT_EQ(paths(same), c.same) << c.name;
        EXPECT_EQ(paths(changed), c.changed) << c.name;
    }
}

TEST(Catalogue, CompareAgreesWithAPlainSearch) {
    // A fixed seed makes every run use the same data. Only 500 names and three values each for
    // size and checksum ensure many equal entries as well as many that share just the path.
    std::mt19937 rng(7);
    auto pick = [&] { return static_cast<uint32_t>(rng() % 3); };
    EntrySet fresh, old;
    for (int i = 0; i < 2000; ++i) {
        CatalogueEntry e{std::string("f").append(std::to_string(rng() % 500)), pick(), pick()};
        (rng() % 2 ? fresh : old).insert(e);
    }
    EntrySet same, changed;
    lk_cidsync_compare(fresh, old, same, changed);
    size_t expectSame = 0;
    for (const auto& f : fresh) {
        bool found = false;
        // Tries every pair and uses no ordering, so it does not depend on how lk_cidsync_compare
        // walks the two sets.
        for (const auto& o : old) found |= lk_cidsync_comparision(f, o) == 0;
        expectSame += found;
    }
    EXPECT_EQ(same.size(), expectSame);
    // Each fresh entry must be counted once, as same or as changed; old entries without a partner
    // appear in neither.
    EXPECT_EQ(same.size() + changed.size(), fresh.size());
}

TEST(RestartIndex, WriteAndRead) {
    RootDir root;
    std::string index = root / "var/cache/zelmor/com.zelmor.wob/restart";
    std::optional<Fatal> fatal;
    // Under this mask a file created with mode 0644 would end up 0600, so the 0644 expected below
    // shows that the writer does not leave the mode to the caller's umask.
    umask(077);
    ASSERT_EQ(lk_cidsync_write(index, {"bin/tool", 10, 4000000000u}, fatal), 0);
    ASSERT_EQ(lk_cidsync_write(index, {"a, b/c", 20, 7}, fatal), 0);
    umask(022);
    struct stat st {};
    ASSERT_EQ(stat(index.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::ifstream in(index);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The second write appends. The line order is path, checksum, size, unlike the order in the
    // braces above, and 4000000000 is too large for a signed 32-bit number, so it must be printed
    // unsigned.
    EXPECT_EQ(text, "bin/tool,4000000000,10\na, b/c,7,20\n");
    EntrySet entries;
    ASSERT_EQ(lk_cidsync_restart(index, entries), 0);
    ASSERT_EQ(entries.size(), 2u);
    // The path itself contains a comma, so the reader has to take the two numbers from the end of
    // the line. It comes first because the set sorts it before "bin/tool".
    EXPECT_EQ(entries.begin()->path, "a, b/c");
    EXPECT_EQ(entries.begin()->checksum, 7u);
    EXPECT_EQ(entries.begin()->size, 20u);

    // A link in the index's place is not written through.
    std::string link = root / "link";
    ASSERT_EQ(symlink(index.c_str(), link.c_str()), 0);
    // The refusal is an ordinary failure: it returns 1 and leaves fatal empty.
    EXPECT_EQ(lk_cidsync_write(link, {"x", 1, 1}, fatal), 1);
    EXPECT_FALSE(fatal);
    EXPECT_EQ(lk_cidsync_restart(root / "missing", entries), 1);
}

// A broken line ends the reading, so good lines after it are lost while those before it stay. The
// length limit excludes the newline: 1043 characters plus ",1,2" make 1047 and pass, one more is
// refused. 4294967296 is the first value that does not fit 32 bits.
TEST(RestartIndex, ReadingStopsWhereTheIndexIsBroken) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> entries;
    } cases[] = {
        {"last line without newline", "a,1,2\nb,3,4\nc,5,6", {"a", "b"}},
        {"line of 1048 characters", "a,1,2\n" + std::string(1044, 'x') + ",1,2\nb,3,4\n", {"a"}},
        {"line of 1047 characters",
         std::string(1043, 'x') + ",1,2\nb,3,4\n",
         {"b", std::string(1043, 'x')}},
        {"no comma", "a,1,2\nnocomma\nb,3,4\n", {"a"}},
        {"one number", "a,1,2\nb,3\nc,5,6\n", {"a"}},
        {"not numbers", "a,1,2\nb,x,y\n", {"a"}},
        {"number too large", "a,1,2\nb,4294967296,1\n", {"a"}},
        {"empty", "", {}},
        {"NUL in a path", std::string("a,1,2\nb\0c,3,4\n", 15), {"a"}},
    };
    for (const auto& c : cases) {
        EntrySet entries;
        parseRestartIndex(c.text, entries);
        EXPECT_EQ(paths(entries), c.entries) << c.name;
    }
}
