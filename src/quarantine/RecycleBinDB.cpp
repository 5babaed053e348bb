// The bin database object: open, create with schema and version row, remove,
// transactions.
#include "quarantine/RecycleBinDB.h"

#include <stdlib.h>
#include <unistd.h>

#include <new>

#include "quarantine/RecycleBinSchema.h"
#include "quarantine/SQLiteHelpers.h"

using namespace quarantine::schema;

namespace {

// In milliseconds. Opening and creating both set it on the new connection before they touch a
// table.
constexpr int kBusyTimeoutMs = 100;

// Values are collected here first, so the database object changes only after the whole select has
// succeeded. `read` tells a row that was really delivered from the zeros the fields start with.
struct VersionRow {
    bool read = false;
    S64 major = 0, minor = 0;
    std::string date;
};

// Major and minor must be present, while a missing date becomes an empty string. -1 reports a row
// that cannot be used.
int readVersionRow(void* ctx, int count, char** texts) {
    if (count != 3 || !texts[0] || !texts[1]) return -1;
    auto* row = static_cast<VersionRow*>(ctx);
    row->major = strtoll(texts[0], nullptr, 10);
    row->minor = strtoll(texts[1], nullptr, 10);
    row->date = texts[2] ? texts[2] : "";
    row->read = true;
    return 0;
}

// Reads the one version row into the object; the caller then checks it.
KLRESULT readVersion(RecycleBinDB* db) {
    const char* none[3] = {nullptr, nullptr, nullptr};
    S64 count = 0;
    KLRESULT r = countRows(db, kVersionTable, none, 3, kVersionDef, count);
    if (r != KL_OK) return r;
    if (count == 0) return KL_E_DB_NO_ROW;
    if (count > 1) return KL_E_DB_MANY_ROWS;
    // The count alone does not prove that the reader accepted the row, so both the select's result
    // and `read` are checked before anything is copied.
    VersionRow row;
    if (selectFromSQLiteTable(db->db, kVersionTable, none, 3, kVersionDef, readVersionRow, &row) !=
            SQLITE_OK ||
        !row.read)
        return KL_E_DB_QUERY;
    db->verMajor = row.major;
    db->verMinor = row.minor;
    db->verDate = row.date;
    return KL_OK;
}

// Exact match: 1.1 is refused as well as 2.0, and so are the zeros that closeRecycleBinDB leaves
// behind.
bool isVersion10(const RecycleBinDB* db) {
    return db->verMajor == 1 && db->verMinor == 0;
}

// Expects a newly created, empty database in `db->db`. It undoes nothing on failure;
// createRecycleBinDB then closes the handle and removes the file.
KLRESULT buildSchema(RecycleBinDB* db) {
    if (setSQLiteTransactionBusyTimeout(db->db, kBusyTimeoutMs) != SQLITE_OK)
        return KL_E_DB_TRANSACTION;
    if (createSQLiteTable(db->db, kVersionDef, kVersionTable) != SQLITE_OK) return KL_E_DB_TABLE;
    const char* version[3] = {"1", "0", RECYCLEBINDB_VERSION_DATE};
    if (insertIntoSQLiteTable(db->db, kVersionTable, version, 3, kVersionDef, nullptr) != SQLITE_OK)
        return KL_E_DB_INSERT;
    if (createSQLiteTable(db->db, kCleanupDef, kCleanupTable) != SQLITE_OK ||
        createSQLiteTable(db->db, kFileDef, kFileTable) != SQLITE_OK ||
        createSQLiteTable(db->db, kBinaryDef, kBinaryTable) != SQLITE_OK)
        return KL_E_DB_TABLE;
    db->open = 1;
    // Reading the row back proves the insert and also fills verMajor and verMinor. Without this
    // the new database would count as open, yet requireOpen would answer KL_E_DB_VERSION for each
    // item operation.
    KLRESULT r = readVersion(db);
    if (r != KL_OK || !isVersion10(db)) return KL_E_DB_INSERT;
    return KL_OK;
}

}  // namespace

namespace quarantine::schema {

// Gate for the item operations. It uses the version numbers cached when the database was opened or
// created, so it costs no query.
KLRESULT requireOpen(const RecycleBinDB* db) {
    if (!db || !db->open || !db->db) return KL_E_DB_NOT_OPEN;
    if (!isVersion10(db)) return KL_E_DB_VERSION;
    return KL_OK;
}

// A null entry in `values` sets no condition on its column: readVersion passes three nulls to
// count the whole version table.
KLRESULT countRows(RecycleBinDB* db, const char* table, const char* const* values, U32 n,
                   const SQLiteColumn* def, S64& count) {
    return existsInSQLiteTable(db->db, table, values, n, def, &count) == SQLITE_OK ? KL_OK
                                                                                   : KL_E_DB_QUERY;
}

namespace {
struct FirstId {
    int column;
    bool seen = false;
    S64 id = 0;
};

// Only the first row counts; later ones are accepted and ignored. An id of 0, which strtoll also
// gives for text without digits, is answered with -1.
int readFirstId(void* ctx, int count, char** texts) {
    auto* first = static_cast<FirstId*>(ctx);
    if (first->seen) return 0;
    if (first->column >= count || !texts[first->column]) return -1;
    first->id = strtoll(texts[first->column], nullptr, 10);
    first->seen = true;
    return first->id == 0 ? -1 : 0;
}
}  // namespace

// `id` is written only on success. No matching row gives KL_E_DB_QUERY, so callers count the rows
// first and come here when there is at least one.
KLRESULT firstRowId(RecycleBinDB* db, const char* table, const char* const* values, U32 n,
                    const SQLiteColumn* def, int column, S64& id) {
    FirstId first{column};
    if (selectFromSQLiteTable(db->db, table, values, n, def, readFirstId, &first) != SQLITE_OK ||
        !first.seen)
        return KL_E_DB_QUERY;
    id = first.id;
    return KL_OK;
}

}  // namespace quarantine::schema

extern "C" {

// Only stores the path; no file is touched until open, create, exists or remove is called. The
// caller owns the object and gives it back through releaseRecycleBinDB.
KLRESULT newRecycleBinDB(RecycleBinDB** holder, const char* path) {
    if (!holder || !path) return KL_E_INVALIDARG;
    *holder = nullptr;
    try {
        auto* db = new RecycleBinDB;
        db->path = path;
        *holder = db;
    } catch (const std::bad_alloc&) {
        return KL_E_OUTOFMEMORY;
    }
    return KL_OK;
}

void releaseRecycleBinDB(RecycleBinDB* db) {
    if (!db) return;
    closeRecycleBinDB(db);
    delete db;
}

// Tests the handle and not `open`, because a failed open or create can get here with a live handle
// while `open` is still 0. Clearing all fields makes a second call harmless and lets the object be
// opened again.
void closeRecycleBinDB(RecycleBinDB* db) {
    if (!db) return;
    if (db->db) closeSQLiteDB(db->db);
    db->db = nullptr;
    db->open = 0;
    db->verMajor = db->verMinor = 0;
    db->verDate.clear();
}

KLRESULT openRecycleBinDB(RecycleBinDB* db, const void* key, U32 key_length) {
    if (!db) return KL_E_INVALIDARG;
    if (db->open) return KL_E_BIN_OPEN;
    if (openSQLiteDB(db->path.c_str(), &db->db, key, key_length) != SQLITE_OK) return KL_E_DB_OPEN;
    KLRESULT r = KL_OK;
    if (setSQLiteTransactionBusyTimeout(db->db, kBusyTimeoutMs) != SQLITE_OK)
        r = KL_E_DB_TRANSACTION;
    if (r == KL_OK) {
        // Set before the version is known; the close below takes it back when the version row is
        // missing or wrong.
        db->open = 1;
        r = readVersion(db);
        if (r == KL_OK && !isVersion10(db)) r = KL_E_DB_VERSION;
    }
    if (r != KL_OK) closeRecycleBinDB(db);
    return r;
}

KLRESULT createRecycleBinDB(RecycleBinDB* db, const void* key, U32 key_length) {
    if (!db) return KL_E_INVALIDARG;
    if (db->open) return KL_W_BIN_EXISTS;
    // A successful attempt leaves the database open, so with KL_W_BIN_EXISTS the caller can use it
    // right away. KL_FAILED is false for that code.
    if (openRecycleBinDB(db, key, key_length) == KL_OK) return KL_W_BIN_EXISTS;
    // A file that exists but did not open (another key, busy, another version) is
    // refused here and left exactly as it is.
    if (createSQLiteDB(db->path.c_str(), &db->db, key, key_length) != SQLITE_OK) {
        db->db = nullptr;
        return KL_E_DB_CREATE;
    }
    KLRESULT r = buildSchema(db);
    if (r != KL_OK) {
        // Only now is the file ours to remove: this call created it.
        closeRecycleBinDB(db);
        removeSQLiteDB(db->path.c_str());
    }
    return r;
}

KLRESULT removeRecycleBinDB(RecycleBinDB* db) {
    if (!db) return KL_E_INVALIDARG;
    // The handle is closed before its file is removed. The object survives and keeps its path, so
    // it can create the database again.
    closeRecycleBinDB(db);
    return removeSQLiteDB(db->path.c_str()) == SQLITE_OK ? KL_OK : KL_E_DB_REMOVE;
}

// 0 means that the database could not be opened with this key, whatever the reason, and not that
// there is no file. The open state is the same after the call as before.
int existsRecycleBinDB(RecycleBinDB* db, const void* key, U32 key_length) {
    if (!db) return 0;
    if (db->open) return 1;
    if (openRecycleBinDB(db, key, key_length) != KL_OK) return 0;
    closeRecycleBinDB(db);
    return 1;
}

// The item operations start no transaction themselves. A caller that needs several of their
// statements to succeed or fail together takes this lock first and ends it with
// unlockRecycleBinDB.
KLRESULT exclusiveLockRecycleBinDB(RecycleBinDB* db) {
    if (!db || !db->open) return KL_E_DB_NOT_OPEN;
    return exclusiveSQLiteTransactionWithRetry(db->db) == SQLITE_OK ? KL_OK : KL_E_DB_TRANSACTION;
}

KLRESULT unlockRecycleBinDB(RecycleBinDB* db, int commit) {
    if (!db || !db->open) return KL_E_DB_NOT_OPEN;
    int r =
        commit == 1 ? commitSQLiteTransactionWithRetry(db->db) : rollbackSQLiteTransaction(db->db);
    return r == SQLITE_OK ? KL_OK : KL_E_DB_TRANSACTION;
}

}  // extern "C"
