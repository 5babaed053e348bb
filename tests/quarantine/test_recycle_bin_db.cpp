// The bin database: schema and version row, de-duplication, shared containers and
// clean-up rows on delete, the size sum and the listing's time bounds.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "QuarantineFixture.h"
#include "quarantine/RecycleBinDB.h"
#include "quarantine/SQLiteHelpers.h"

using namespace quarantine_test;

namespace {

const char kKey[] = "bin database key";
// Leaves out the terminator: the key is the 16 visible characters.
const U32 kKeyLength = sizeof kKey - 1;

// The object has to go back through its own release function and not through delete.
struct DbDeleter {
    void operator()(RecycleBinDB* db) const { releaseRecycleBinDB(db); }
};
using Db = std::unique_ptr<RecycleBinDB, DbDeleter>;

// Makes the object for a path; creating or opening the bin is a separate call. If that fails, the
// test is marked as failed and the null pointer returned is never given to the deleter.
Db makeDb(const std::string& path) {
    RecycleBinDB* db = nullptr;
    EXPECT_EQ(newRecycleBinDB(&db, path.c_str()), KL_OK);
    return Db(db);
}

// Asks SQLite directly, past the functions under test, so the bin has to be open. A table name
// cannot be bound as a value, which is why it is joined into the text.
S64 countOf(RecycleBinDB* db, const char* table) {
    std::string sql = std::string("select count(*) from ") + table;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db->db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    // A query without a row gives -1, which no expected count equals.
    S64 n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    // A statement left unfinalized would keep SQLite from closing the connection.
    sqlite3_finalize(stmt);
    return n;
}

// A failed ASSERT leaves only this helper; the calling test goes on.
void exec(RecycleBinDB* db, const char* sql) {
    ASSERT_EQ(sqlite3_exec(db->db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
}

// One stored item, spread over three tables: dir and name go to FileInfoTable, threat and time to
// CleanupInfoTable, container and sha to BinaryInfoTable. The tests share or split rows by
// repeating or changing those groups.
struct Item {
    std::string dir, name, threat, container, sha;
    S64 time;
    // Last, so that an initializer can leave it out; only the size test gives its own.
    S64 size = 1000;
};

// A text as long as a SHA-256 digest in hex. The same letter stands for equal content, another
// letter for different content.
std::string shaOf(char c) {
    return std::string(64, c);
}

// The record as the bin rules fill it before storing.
KLRESULT store(RecycleBinDB* db, const Item& item, S64* id) {
    StoreFileInfo rec{};
    // The record gets heap copies of its text, which go to uninitStoreFileInfo once the store is
    // done.
    rec.directory = strdup(item.dir.c_str());
    rec.name = strdup(item.name.c_str());
    rec.threatName = strdup(item.threat.c_str());
    rec.containerName = strdup(item.container.c_str());
    rec.savedTime = item.time;
    snprintf(rec.originalSha, sizeof rec.originalSha, "%s", item.sha.c_str());
    // The same for every item, so only originalSha tells two contents apart.
    snprintf(rec.containerSha, sizeof rec.containerSha, "%s", shaOf('c').c_str());
    rec.containerSize = item.size;
    // The id is copied out next, before the record is cleared, whatever the result was.
    KLRESULT r = storeFileInfo(db, &rec);
    *id = rec.recordId;
    uninitStoreFileInfo(&rec);
    return r;
}

// Every test starts with a bin that is newly created, open and empty.
class RecycleBinDbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db = makeDb(path());
        ASSERT_EQ(createRecycleBinDB(db.get(), kKey, kKeyLength), KL_OK);
    }
    std::string path() const { return dir / "kldb.sql"; }
    // Declared before db, so it is destroyed after it: the database is released while its
    // directory still exists.
    ScratchDir dir;
    Db db;
};

TEST_F(RecycleBinDbTest, NewBinHoldsOneVersionRowAndEmptyTables) {
    // Only the owner may read or write the file.
    EXPECT_EQ(modeOf(path()), 0600u);
    EXPECT_EQ(db->verMajor, 1);
    EXPECT_EQ(db->verMinor, 0);
    EXPECT_EQ(db->verDate, "2013-04-17 00:00:00.000");
    EXPECT_EQ(countOf(db.get(), "DBSchemaVersionTable"), 1);
    for (const char* t : {"CleanupInfoTable", "FileInfoTable", "BinaryInfoTable"})
        EXPECT_EQ(countOf(db.get(), t), 0);
    // Starts at 7 so that the zero has to be written by the call. In SQL the sum over no rows is
    // null, and it has to come out as 0.
    U64 sum = 7;
    EXPECT_EQ(selectSumFromBinaryInfoTable_FileSize(db.get(), &sum), KL_OK);
    EXPECT_EQ(sum, 0u);

    // Opening again: already open, then after a close with the key, and with another key.
    EXPECT_EQ(openRecycleBinDB(db.get(), kKey, kKeyLength), KL_E_BIN_OPEN);
    // A closed bin answers with its own code instead of a sum of 0.
    closeRecycleBinDB(db.get());
    EXPECT_EQ(selectSumFromBinaryInfoTable_FileSize(db.get(), &sum), KL_E_DB_NOT_OPEN);
    const char other[] = "another key";
    // The wrong key must not leave the object half open: open stays 0, and the same object then
    // opens with the right key.
    EXPECT_EQ(openRecycleBinDB(db.get(), other, sizeof other - 1), KL_E_DB_OPEN);
    EXPECT_EQ(db->open, 0);
    EXPECT_EQ(openRecycleBinDB(db.get(), kKey, kKeyLength), KL_OK);
}

TEST_F(RecycleBinDbTest, CreateNeverRemovesABinItDidNotMake) {
    // Another object over the same file: the bin exists and is left open.
    Db second = makeDb(path());
    // The code is a warning, not an error: the existing bin has been opened and can be used.
    EXPECT_EQ(createRecycleBinDB(second.get(), kKey, kKeyLength), KL_W_BIN_EXISTS);
    EXPECT_EQ(second->open, 1);
    S64 id = 0;
    // Stored so that the file holds data whose loss the byte comparison below would show.
    ASSERT_EQ(store(db.get(), {"/d", "f", "T", "KL1.dat", shaOf('a'), 100}, &id), KL_OK);
    // Both connections are closed before the bytes are read, so that neither can change the file
    // between the two readings.
    releaseRecycleBinDB(second.release());
    closeRecycleBinDB(db.get());
    Bytes before = readBytes(path());

    // With another key it cannot be opened; create fails and the file stays.
    Db third = makeDb(path());
    const char other[] = "another key";
    EXPECT_EQ(createRecycleBinDB(third.get(), other, sizeof other - 1), KL_E_DB_CREATE);
    EXPECT_EQ(third->open, 0);
    // Compares the whole file: a failed create must neither empty it nor write to it.
    EXPECT_EQ(readBytes(path()), before);
    // Existence is judged with the key: the file is there both times, but with another key the
    // answer is 0.
    EXPECT_EQ(existsRecycleBinDB(third.get(), kKey, kKeyLength), 1);
    EXPECT_EQ(existsRecycleBinDB(third.get(), other, sizeof other - 1), 0);

    // Removal works on an object that is not open. A second removal finds no file and is an error,
    // not a silent success.
    EXPECT_EQ(removeRecycleBinDB(third.get()), KL_OK);
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_EQ(removeRecycleBinDB(third.get()), KL_E_DB_REMOVE);
}

TEST_F(RecycleBinDbTest, VersionRowIsChecked) {
    // The added row repeats version 1.0 and is still refused, because there has to be exactly one
    // row; a minor version of 1 is refused as well.
    struct Case {
        const char* label;
        const char* sql;
        KLRESULT code;
    } cases[] = {
        {"minor_one", "update DBSchemaVersionTable set verminor=1", KL_E_DB_VERSION},
        {"two_rows", "insert into DBSchemaVersionTable values(1,0,'x')", KL_E_DB_MANY_ROWS},
        {"no_row", "delete from DBSchemaVersionTable", KL_E_DB_NO_ROW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A bin of its own for each case, since the changed version row would spoil the next one.
        ScratchDir scratch;
        Db fresh = makeDb(scratch / "v.sql");
        ASSERT_EQ(createRecycleBinDB(fresh.get(), kKey, kKeyLength), KL_OK);
        exec(fresh.get(), c.sql);
        // The version is checked on opening, so the change has to be followed by a close and a new
        // open.
        closeRecycleBinDB(fresh.get());
        EXPECT_EQ(openRecycleBinDB(fresh.get(), kKey, kKeyLength), c.code);
        EXPECT_EQ(fresh->open, 0);
        // A refused version leaves no database handle behind.
        EXPECT_EQ(fresh->db, nullptr);
    }
}

TEST_F(RecycleBinDbTest, EqualContentSharesOneContainerUntilTheLastItemGoes) {
    S64 first = 0, second = 0, again = 0;
    // The three stores have equal content, threat and time. The second differs in directory and
    // name and gets a new record; the third repeats the first and gets its id back.
    ASSERT_EQ(store(db.get(), {"/home/a", "x.exe", "T1", "KL1.dat", shaOf('a'), 100}, &first),
              KL_OK);
    ASSERT_EQ(store(db.get(), {"/home/b", "y.exe", "T1", "KL1.dat", shaOf('a'), 100}, &second),
              KL_OK);
    ASSERT_EQ(store(db.get(), {"/home/a", "x.exe", "T1", "KL1.dat", shaOf('a'), 100}, &again),
              KL_OK);
    EXPECT_NE(first, second);
    EXPECT_EQ(again, first);  // the same item twice is one record
    // Two items refer to one container row and one clean-up row.
    EXPECT_EQ(countOf(db.get(), "BinaryInfoTable"), 1);
    EXPECT_EQ(countOf(db.get(), "CleanupInfoTable"), 1);

    // The lookup goes by content alone, so only originalSha is filled in.
    StoreFileInfo probe{};
    snprintf(probe.originalSha, sizeof probe.originalSha, "%s", shaOf('a').c_str());
    S64 users = 0;
    ASSERT_EQ(existsInInfoTables_Sha(db.get(), &probe, &users), KL_OK);
    // Two and not three, as the repeated store added no item. The lookup also fills in the id of
    // the first one.
    EXPECT_EQ(users, 2);
    EXPECT_EQ(probe.recordId, first);
    snprintf(probe.originalSha, sizeof probe.originalSha, "%s", shaOf('b').c_str());
    // Unknown content is no error; the count of 0 is the answer.
    ASSERT_EQ(existsInInfoTables_Sha(db.get(), &probe, &users), KL_OK);
    EXPECT_EQ(users, 0);

    // Only the id goes in; selectFileInfo fills the rest from the three tables.
    StoreFileInfo rec{};
    rec.recordId = second;
    ASSERT_EQ(selectFileInfo(db.get(), &rec), KL_OK);
    EXPECT_STREQ(rec.directory, "/home/b");
    EXPECT_STREQ(rec.name, "y.exe");
    EXPECT_STREQ(rec.threatName, "T1");
    EXPECT_STREQ(rec.containerName, "KL1.dat");
    EXPECT_EQ(rec.savedTime, 100);
    EXPECT_EQ(std::string(rec.originalSha), shaOf('a'));
    EXPECT_EQ(std::string(rec.containerSha), shaOf('c'));
    EXPECT_EQ(rec.containerSize, 1000);
    uninitStoreFileInfo(&rec);

    // Starts at -1 so that the 0 has to be written by the call.
    int freed = -1;
    ASSERT_EQ(deleteFileInfo(db.get(), first, &freed), KL_OK);
    // The second item still uses the container, so its row and the clean-up row have to stay.
    EXPECT_EQ(freed, 0);
    EXPECT_EQ(countOf(db.get(), "BinaryInfoTable"), 1);
    EXPECT_EQ(countOf(db.get(), "CleanupInfoTable"), 1);
    ASSERT_EQ(deleteFileInfo(db.get(), second, &freed), KL_OK);
    // Now no item is left that uses the container, and the flag tells the caller so.
    EXPECT_EQ(freed, 1);
    for (const char* t : {"CleanupInfoTable", "FileInfoTable", "BinaryInfoTable"})
        EXPECT_EQ(countOf(db.get(), t), 0);
    // Deleting an item twice is reported as a missing row.
    EXPECT_EQ(deleteFileInfo(db.get(), second, &freed), KL_E_DB_NO_ROW);
    rec.recordId = second;
    EXPECT_EQ(selectFileInfo(db.get(), &rec), KL_E_DB_NO_ROW);
}

TEST_F(RecycleBinDbTest, CleanupRowIsKeptWhileAnotherItemUsesIt) {
    S64 a = 0, b = 0;
    // Same threat and time but different content, the reverse of the test above: two container
    // rows share one clean-up row.
    ASSERT_EQ(store(db.get(), {"/d", "a", "T", "KL1.dat", shaOf('1'), 100}, &a), KL_OK);
    ASSERT_EQ(store(db.get(), {"/d", "b", "T", "KL2.dat", shaOf('2'), 100}, &b), KL_OK);
    EXPECT_EQ(countOf(db.get(), "CleanupInfoTable"), 1);
    int freed = 0;
    ASSERT_EQ(deleteFileInfo(db.get(), a, &freed), KL_OK);
    EXPECT_EQ(freed, 1);  // its own container
    // Item b still refers to this row; if it went with a, b would drop out of the listing, which
    // joins the tables.
    EXPECT_EQ(countOf(db.get(), "CleanupInfoTable"), 1);
    EXPECT_EQ(countOf(db.get(), "BinaryInfoTable"), 1);
}

TEST_F(RecycleBinDbTest, SizeSumGoesPastFourGiB) {
    S64 id = 0;
    // The sizes add up to 5000000000. A sum kept in 32 bits would wrap to 705032704, and the first
    // size alone is already too large for a signed 32-bit value.
    ASSERT_EQ(store(db.get(), {"/d", "a", "T", "KL1.dat", shaOf('1'), 1, 3000000000}, &id), KL_OK);
    ASSERT_EQ(store(db.get(), {"/d", "b", "T", "KL2.dat", shaOf('2'), 1, 2000000000}, &id), KL_OK);
    U64 sum = 0;
    ASSERT_EQ(selectSumFromBinaryInfoTable_FileSize(db.get(), &sum), KL_OK);
    EXPECT_EQ(sum, 5000000000u);
}

// A row function for selectFiles: ctx is the caller's vector, and returning KL_OK lets the listing
// go on.
KLRESULT collectTimes(void* ctx, const StoreFileInfo* item) {
    static_cast<std::vector<S64>*>(ctx)->push_back(item->savedTime);
    return KL_OK;
}

TEST_F(RecycleBinDbTest, ListingTimeBounds) {
    const S64 times[] = {100, 150, 200, 300};
    // A new letter for each item, so that every one has content of its own.
    char c = 'a';
    for (S64 t : times) {
        S64 id = 0;
        ASSERT_EQ(
            store(db.get(), {"/d", std::to_string(t), "T", "KL" + std::to_string(t), shaOf(c++), t},
                  &id),
            KL_OK);
    }
    // Zero in both bounds, or -1 in both, means no limit. A start with 0 as its end means that
    // exact time, so 150, 0 gives only 150, while 150, -1 gives 150, 200 and 300. Both ends are
    // included. An empty range is a success, but a 0 start with a real end, or a -1 start with a 0
    // end, is refused.
    struct Case {
        S64 from, to;
        KLRESULT code;
        std::vector<S64> want;
    } cases[] = {
        {0, 0, KL_OK, {100, 150, 200, 300}},
        {-1, -1, KL_OK, {100, 150, 200, 300}},
        {100, 0, KL_OK, {100}},
        {150, 0, KL_OK, {150}},
        {-1, 200, KL_OK, {100, 150, 200}},
        {150, -1, KL_OK, {150, 200, 300}},
        {150, 200, KL_OK, {150, 200}},
        {201, 299, KL_OK, {}},
        {0, 200, KL_E_INVALIDARG, {}},
        {-1, 0, KL_E_INVALIDARG, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.from << ", " << k.to);
        RecycleBinFilter filter{nullptr, nullptr, nullptr, k.from, k.to};
        std::vector<S64> got;
        EXPECT_EQ(selectFiles(db.get(), &filter, collectTimes, &got), k.code);
        // The listing's statement has no order clause, so the order of the rows is not fixed.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, k.want);
    }
}

// The statement text as prepared, before any value is bound into it.
int traceStatement(unsigned, void* ctx, void* stmt, void*) {
    // Copied into a string because the text belongs to the statement and goes when that is
    // finalized.
    static_cast<std::vector<std::string>*>(ctx)->push_back(
        sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    return 0;
}

TEST_F(RecycleBinDbTest, ListingBindsCallerTextAndWritesOnlyTheTimes) {
    S64 id = 0;
    ASSERT_EQ(store(db.get(), {"/home/a", "x.exe", "Trojan", "KL1.dat", shaOf('a'), 120}, &id),
              KL_OK);
    ASSERT_EQ(store(db.get(), {"/home/b", "y.exe", "Worm", "KL2.dat", shaOf('b'), 130}, &id),
              KL_OK);
    std::vector<std::string> statements;
    // Turned on after the two stores, so that only the listing's own statement is recorded.
    sqlite3_trace_v2(db->db, SQLITE_TRACE_STMT, traceStatement, &statements);

    std::vector<S64> got;
    // Pasted into the statement, this text would close the quote and make the condition true for
    // both rows. Bound as a value, it is just a threat name that no item has.
    RecycleBinFilter evil{"x' or '1'='1", nullptr, nullptr, 100, 200};
    ASSERT_EQ(selectFiles(db.get(), &evil, collectTimes, &got), KL_OK);
    EXPECT_TRUE(got.empty());
    ASSERT_EQ(statements.size(), 1u);
    // The threat name shows up as a question mark. The two times are written into the text, which
    // is possible because they are integers and cannot carry a quote.
    EXPECT_EQ(statements[0],
              "select FileInfoTable.fileinfo_id, FileInfoTable.path, FileInfoTable.name, "
              "CleanupInfoTable.datetime, "
              "CleanupInfoTable.threatname, BinaryInfoTable.path, BinaryInfoTable.orig_sha, "
              "BinaryInfoTable.dat_sha "
              "from FileInfoTable, CleanupInfoTable, BinaryInfoTable where "
              "CleanupInfoTable.threatname= ?  and "
              "FileInfoTable.binary_id=BinaryInfoTable.binary_id and "
              "FileInfoTable.cleanup_id=CleanupInfoTable.cleanup_id and CleanupInfoTable.datetime "
              ">= '100' and "
              "CleanupInfoTable.datetime <= '200'");

    // The text filters are combined, and a null one is left out. The last case also uses the
    // exact-time form: 120 with an end of 0.
    struct {
        RecycleBinFilter filter;
        std::vector<S64> want;
    } cases[] = {
        {{"Worm", nullptr, nullptr, 0, 0}, {130}},
        {{nullptr, "/home/a", nullptr, 0, 0}, {120}},
        {{nullptr, nullptr, "y.exe", -1, -1}, {130}},
        {{nullptr, "/home", nullptr, 0, 0}, {}},  // matching is exact
        {{"Trojan", "/home/a", "x.exe", 120, 0}, {120}},
    };
    for (const auto& c : cases) {
        // The vector is shared by all cases, and the row function only appends to it.
        got.clear();
        ASSERT_EQ(selectFiles(db.get(), &c.filter, collectTimes, &got), KL_OK);
        EXPECT_EQ(got, c.want);
    }
    // The database outlives this test body, but the vector does not; a later statement would
    // otherwise be recorded into a dead object.
    sqlite3_trace_v2(db->db, 0, nullptr, nullptr);
}

// Puts the fields of a row into one text, so that a single comparison covers them all, the digest
// and the record id included.
KLRESULT collectItems(void* ctx, const StoreFileInfo* item) {
    static_cast<std::vector<std::string>*>(ctx)->push_back(
        std::string(item->directory) + "|" + item->name + "|" + item->threatName + "|" +
        item->containerName + "|" + item->originalSha + "|" + std::to_string(item->recordId));
    return KL_OK;
}

TEST_F(RecycleBinDbTest, ListingReportsEachItemWithItsDigest) {
    S64 id = 0;
    ASSERT_EQ(store(db.get(), {"/d", "f", "T", "KL9.dat", shaOf('e'), 5}, &id), KL_OK);
    std::vector<std::string> got;
    RecycleBinFilter all{nullptr, nullptr, nullptr, 0, 0};
    ASSERT_EQ(selectFiles(db.get(), &all, collectItems, &got), KL_OK);
    EXPECT_EQ(
        got, (std::vector<std::string>{"/d|f|T|KL9.dat|" + shaOf('e') + "|" + std::to_string(id)}));
    // A row function's refusal stops the listing with its code.
    auto refuse = [](void*, const StoreFileInfo*) -> KLRESULT { return KL_E_OUTOFMEMORY; };
    // The refusing function does not use its context, so null will do.
    EXPECT_EQ(selectFiles(db.get(), &all, refuse, nullptr), KL_E_OUTOFMEMORY);
}

TEST_F(RecycleBinDbTest, TransactionRollsBackAStore) {
    ASSERT_EQ(exclusiveLockRecycleBinDB(db.get()), KL_OK);
    S64 id = 0;
    // The store itself succeeds inside the transaction; only the 0 given to the unlock throws it
    // away.
    ASSERT_EQ(store(db.get(), {"/d", "f", "T", "KL1.dat", shaOf('a'), 1}, &id), KL_OK);
    ASSERT_EQ(unlockRecycleBinDB(db.get(), 0), KL_OK);
    // This count proves the rollback. The later count of 1 could not, since storing an item that
    // is already there adds no record.
    EXPECT_EQ(countOf(db.get(), "FileInfoTable"), 0);
    ASSERT_EQ(exclusiveLockRecycleBinDB(db.get()), KL_OK);
    ASSERT_EQ(store(db.get(), {"/d", "f", "T", "KL1.dat", shaOf('a'), 1}, &id), KL_OK);
    // A 1 commits, so the same item now stays.
    ASSERT_EQ(unlockRecycleBinDB(db.get(), 1), KL_OK);
    EXPECT_EQ(countOf(db.get(), "FileInfoTable"), 1);
}

}  // namespace
