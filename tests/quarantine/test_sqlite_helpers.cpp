// The SQL layer: statement texts to the byte, binding, keyed open and create,
// transactions with retry and the library start-up count.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "QuarantineFixture.h"
#include "quarantine/SQLiteHelpers.h"

using namespace quarantine_test;
namespace sqlgen = quarantine::sqlgen;

namespace {

// Used at its length without the terminator: kKeyLength below is 10 for these ten characters.
const char kKey[] = "helper key";
const U32 kKeyLength = sizeof kKey - 1;

// The number beside each name picks the SQL type. The texts expected below show 1 as varchar not
// null, 2 as integer not null, 3 as integer primary key asc and 4 as text. The entry with a null
// name ends the list.
const SQLiteColumn kVersion[] = {{"vermajor", 2}, {"verminor", 2}, {"verdate", 4}, {nullptr, 0}};
const SQLiteColumn kCleanup[] = {
    {"cleanup_id", 3}, {"datetime", 2}, {"threatname", 1}, {nullptr, 0}};
const SQLiteColumn kFile[] = {{"fileinfo_id", 3}, {"path", 1},       {"name", 1},
                              {"binary_id", 2},   {"cleanup_id", 2}, {nullptr, 0}};
// Neither 0 nor 5 is among the type codes the other tables use, so this definition is expected to
// be refused.
const SQLiteColumn kBadType[] = {{"a", 0}, {"b", 5}, {nullptr, 0}};

// The comparison is to the byte, so spacing counts. Each placeholder carries its own surrounding
// spaces, which is why two conditions join as "path= ?  and" with a double space.
TEST(SQLiteText, StatementsReadExactly) {
    std::string s;
    ASSERT_TRUE(sqlgen::createTableText(kVersion, "DBSchemaVersionTable", s));
    EXPECT_EQ(s,
              "create table if not exists DBSchemaVersionTable(vermajor integer not null, verminor "
              "integer "
              "not null, verdate text)");
    ASSERT_TRUE(sqlgen::createTableText(kFile, "FileInfoTable", s));
    EXPECT_EQ(
        s,
        "create table if not exists FileInfoTable(fileinfo_id integer primary key asc, path "
        "varchar not "
        "null, name varchar not null, binary_id integer not null, cleanup_id integer not null)");

    // The values run parallel to the columns, and a null pointer leaves its column out of the
    // condition. Here only fileinfo_id is filtered, and the 7 itself never enters the text, only a
    // placeholder for it.
    const char* byId[5] = {"7", nullptr, nullptr, nullptr, nullptr};
    ASSERT_TRUE(sqlgen::countText("FileInfoTable", byId, 5, kFile, s));
    EXPECT_EQ(s, "select count(1) from FileInfoTable where fileinfo_id= ? ");
    // With every value null there is no where clause at all, so the statement covers the whole
    // table.
    const char* none[5] = {};
    ASSERT_TRUE(sqlgen::countText("FileInfoTable", none, 5, kFile, s));
    EXPECT_EQ(s, "select count(1) from FileInfoTable");
    const char* two[5] = {nullptr, "/d", nullptr, nullptr, "3"};
    ASSERT_TRUE(sqlgen::selectText("FileInfoTable", two, 5, kFile, s));
    EXPECT_EQ(s, "select * from FileInfoTable where path= ?  and cleanup_id= ? ");
    ASSERT_TRUE(sqlgen::deleteText("FileInfoTable", byId, 5, kFile, s));
    EXPECT_EQ(s, "delete from FileInfoTable where fileinfo_id= ? ");
    const char* row[3] = {"NULL", "100", "EICAR"};
    ASSERT_TRUE(sqlgen::insertText("CleanupInfoTable", row, 3, kCleanup, s));
    EXPECT_EQ(s, "insert into CleanupInfoTable values( ? , ? , ? )");
    EXPECT_EQ(sqlgen::sumText("BinaryInfoTable", "size"), "select sum(size) from BinaryInfoTable");

    // Each pair is a filter value and a flag that puts the column in the select list,
    // independently of each other. fileinfo_id is selected only, path is both selected and
    // filtered, and threatname ("T", 0) is filtered only.
    const SQLiteJoinColumn fileCols[5] = {
        {nullptr, 1}, {"/d", 1}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}};
    const SQLiteJoinColumn cleanupCols[3] = {{nullptr, 0}, {nullptr, 1}, {"T", 0}};
    const SQLiteJoinItem items[2] = {{"FileInfoTable", 5, kFile, fileCols},
                                     {"CleanupInfoTable", 3, kCleanup, cleanupCols}};
    // The caller's own condition is appended last, after the filters from the columns.
    ASSERT_TRUE(sqlgen::joinText(items, 2, "x=y", s));
    EXPECT_EQ(
        s,
        "select FileInfoTable.fileinfo_id, FileInfoTable.path, CleanupInfoTable.datetime from "
        "FileInfoTable, CleanupInfoTable where FileInfoTable.path= ?  and "
        "CleanupInfoTable.threatname= ?  "
        "and x=y");
}

TEST(SQLiteText, DefinitionsThatDoNotFitAreRefused) {
    // Preset so that the final check can show that the refused calls left the output string as it
    // was.
    std::string s = "untouched";
    const char* three[3] = {"1", "2", "3"};
    const char* missing[3] = {"NULL", nullptr, "T"};
    // The value stands on column a, whose type is 0. The count of 2 fits the definition, so the
    // type is what gets refused.
    const char* bad[2] = {"1", nullptr};
    EXPECT_FALSE(sqlgen::countText("T", three, 2, kVersion, s));     // shorter than the definition
    EXPECT_FALSE(sqlgen::countText("T", three, 4, kVersion, s));     // longer
    EXPECT_FALSE(sqlgen::insertText("T", missing, 3, kCleanup, s));  // insert needs every value
    EXPECT_FALSE(sqlgen::countText("T", bad, 2, kBadType, s));       // value on an invalid type
    EXPECT_FALSE(sqlgen::createTableText(kBadType, "T", s));
    EXPECT_EQ(s, "untouched");
}

class SQLiteDbTest : public ::testing::Test {
  protected:
    // Runs before the members are destroyed, so the database is closed while its scratch directory
    // still exists. A test that closes db itself must set it to null, or it would be closed twice
    // here.
    void TearDown() override {
        if (db) closeSQLiteDB(db);
    }
    std::string path() const { return dir / "bin.sql"; }
    ScratchDir dir;
    sqlite3* db = nullptr;
};

TEST_F(SQLiteDbTest, OpenDoesNotCreate) {
    EXPECT_NE(openSQLiteDB(path().c_str(), &db, kKey, kKeyLength), SQLITE_OK);
    EXPECT_EQ(db, nullptr);
    EXPECT_FALSE(fs::exists(path()));
}

TEST_F(SQLiteDbTest, CreateOverAnExistingFileLeavesItAsItWas) {
    ASSERT_EQ(createSQLiteDB(path().c_str(), &db, kKey, kKeyLength), SQLITE_OK);
    EXPECT_EQ(modeOf(path()), 0600u);
    ASSERT_EQ(createSQLiteTable(db, kVersion, "V"), SQLITE_OK);
    ASSERT_EQ(closeSQLiteDB(db), SQLITE_OK);
    db = nullptr;
    // Read after the close, so the snapshot holds the finished file.
    Bytes before = readBytes(path());
    sqlite3* again = nullptr;
    // The key is the right one, so the refusal comes from the file already being there.
    EXPECT_EQ(createSQLiteDB(path().c_str(), &again, kKey, kKeyLength), SQLITE_ERROR);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(readBytes(path()), before);
}

TEST_F(SQLiteDbTest, WrongKeyFailsAtTheProbe) {
    ASSERT_EQ(createSQLiteDB(path().c_str(), &db, kKey, kKeyLength), SQLITE_OK);
    // The table gives the file content that the wrong key can fail on.
    ASSERT_EQ(createSQLiteTable(db, kVersion, "V"), SQLITE_OK);
    closeSQLiteDB(db);
    db = nullptr;
    const char other[] = "other key";
    EXPECT_EQ(openSQLiteDB(path().c_str(), &db, other, sizeof other - 1), SQLITE_NOTADB);
    EXPECT_EQ(db, nullptr);
    // The failed open must give back its place in the library count, as no handle remains to
    // close.
    EXPECT_EQ(sqlgen::libraryUsers(), 0);
    EXPECT_EQ(openSQLiteDB(path().c_str(), &db, kKey, kKeyLength), SQLITE_OK);
}

TEST_F(SQLiteDbTest, LastCloseShutsTheLibraryDownAndTheNextOpenStartsIt) {
    ASSERT_EQ(createSQLiteDB(path().c_str(), &db, kKey, kKeyLength), SQLITE_OK);
    sqlite3* second = nullptr;
    ASSERT_EQ(openSQLiteDB(path().c_str(), &second, kKey, kKeyLength), SQLITE_OK);
    EXPECT_EQ(sqlgen::libraryUsers(), 2);
    closeSQLiteDB(second);
    EXPECT_EQ(sqlgen::libraryUsers(), 1);
    closeSQLiteDB(db);
    EXPECT_EQ(sqlgen::libraryUsers(), 0);
    db = nullptr;
    ASSERT_EQ(openSQLiteDB(path().c_str(), &db, kKey, kKeyLength), SQLITE_OK);
    // The number is above 4294967296, so a 32-bit conversion would lose its upper part.
    EXPECT_EQ(charToint64SQLiteStmt(db, "12345678901"), 12345678901);
    EXPECT_EQ(charToint64SQLiteStmt(db, "abc"), 0);
}

TEST_F(SQLiteDbTest, NullIsBoundOnlyForTheRowIdColumn) {
    ASSERT_EQ(createSQLiteDB(path().c_str(), &db, kKey, kKeyLength), SQLITE_OK);
    ASSERT_EQ(createSQLiteTable(db, kCleanup, "C"), SQLITE_OK);
    // The same text is treated by column type: in cleanup_id it becomes SQL NULL, so SQLite
    // assigns the row id, 1 in an empty table, while in threatname it stays text.
    const char* autoId[3] = {"NULL", "100", "NULL"};
    const char* givenId[3] = {"7", "200", "T"};
    S64 first = 0, second = 0;
    ASSERT_EQ(insertIntoSQLiteTable(db, "C", autoId, 3, kCleanup, &first), SQLITE_OK);
    ASSERT_EQ(insertIntoSQLiteTable(db, "C", givenId, 3, kCleanup, &second), SQLITE_OK);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 7);
    // The varchar column took the text "NULL", not SQL NULL.
    const char* byThreat[3] = {nullptr, nullptr, "NULL"};
    // Starts at -1 so that a count which was never written cannot pass for a result.
    S64 count = -1;
    ASSERT_EQ(existsInSQLiteTable(db, "C", byThreat, 3, kCleanup, &count), SQLITE_OK);
    EXPECT_EQ(count, 1);
    std::vector<std::string> seen;
    // Captures nothing, so it converts to a plain function pointer, and the vector travels through
    // ctx. Returning 0 asks for the next row. The "<null>" marker keeps SQL NULL apart from the
    // text "NULL".
    auto collect = [](void* ctx, int n, char** texts) {
        auto* out = static_cast<std::vector<std::string>*>(ctx);
        for (int i = 0; i < n; ++i) out->push_back(texts[i] ? texts[i] : "<null>");
        return 0;
    };
    ASSERT_EQ(selectFromSQLiteTable(db, "C", byThreat, 3, kCleanup, collect, &seen), SQLITE_OK);
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "100", "NULL"}));
    // A row function that stops gives 4.
    auto stop = [](void*, int, char**) { return 1; };
    const char* all[3] = {};
    EXPECT_EQ(selectFromSQLiteTable(db, "C", all, 3, kCleanup, stop, nullptr), SQLITE_ABORT);
    // All three values must match, so only the row 7, 200, T goes and the one with the assigned id
    // stays.
    ASSERT_EQ(deleteFromSQLiteTable(db, "C", givenId, 3, kCleanup), SQLITE_OK);
    ASSERT_EQ(existsInSQLiteTable(db, "C", all, 3, kCleanup, &count), SQLITE_OK);
    EXPECT_EQ(count, 1);
}

TEST_F(SQLiteDbTest, SumKeepsAllSixtyFourBits) {
    ASSERT_EQ(createSQLiteDB(path().c_str(), &db, kKey, kKeyLength), SQLITE_OK);
    const SQLiteColumn sized[] = {{"id", 3}, {"size", 2}, {nullptr, 0}};
    ASSERT_EQ(createSQLiteTable(db, sized, "B"), SQLITE_OK);
    // Starts at 99 to show that the sum over an empty table, which is NULL in SQL, is really
    // written as 0.
    U64 sum = 99;
    ASSERT_EQ(selectSumFromSQLiteTable(db, "B", "size", &sum), SQLITE_OK);
    EXPECT_EQ(sum, 0u);
    // The three sizes add up to 5368709125. Cut to 32 bits, that would read 1073741829.
    for (const char* size : {"3221225472", "2147483648", "5"}) {
        const char* row[2] = {"NULL", size};
        ASSERT_EQ(insertIntoSQLiteTable(db, "B", row, 2, sized, nullptr), SQLITE_OK);
    }
    ASSERT_EQ(selectSumFromSQLiteTable(db, "B", "size", &sum), SQLITE_OK);
    EXPECT_EQ(sum, 5368709125u);
}

// SQLite calls this when a lock is held elsewhere. Its second argument, the number of earlier
// calls for the same lock, is ignored because the count here must run across separate attempts.
int countBusyCalls(void* ctx, int) {
    ++*static_cast<int*>(ctx);
    return 0;  // give up at once: each call is one attempt of the statement
}

TEST_F(SQLiteDbTest, BusyExclusiveBeginIsTriedExactlyThreeTimes) {
    ASSERT_EQ(createSQLiteDB(path().c_str(), &db, kKey, kKeyLength), SQLITE_OK);
    ASSERT_EQ(createSQLiteTable(db, kVersion, "V"), SQLITE_OK);
    ASSERT_EQ(exclusiveSQLiteTransactionWithRetry(db), SQLITE_OK);

    sqlite3* other = nullptr;
    ASSERT_EQ(openSQLiteDB(path().c_str(), &other, kKey, kKeyLength), SQLITE_BUSY);
    // The probe itself is refused while the lock is held; take the lock afterwards.
    ASSERT_EQ(rollbackSQLiteTransaction(db), SQLITE_OK);
    ASSERT_EQ(openSQLiteDB(path().c_str(), &other, kKey, kKeyLength), SQLITE_OK);
    ASSERT_EQ(exclusiveSQLiteTransactionWithRetry(db), SQLITE_OK);

    int calls = 0;
    // Installed on the waiting connection only, and after its open, so the probe's own locking is
    // not counted.
    sqlite3_busy_handler(other, countBusyCalls, &calls);
    EXPECT_EQ(exclusiveSQLiteTransactionWithRetry(other), SQLITE_BUSY);
    EXPECT_EQ(calls, 3);

    // Once db commits, the lock is free and the same call on the other connection succeeds.
    ASSERT_EQ(commitSQLiteTransactionWithRetry(db), SQLITE_OK);
    EXPECT_EQ(exclusiveSQLiteTransactionWithRetry(other), SQLITE_OK);
    EXPECT_EQ(rollbackSQLiteTransaction(other), SQLITE_OK);
    // TearDown knows only db, so the second connection is closed here.
    closeSQLiteDB(other);
}

}  // namespace
