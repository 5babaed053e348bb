/* A small layer over SQLCipher for the bin database: reference-counted library
 * start-up, keyed open and create, transactions with retry, and statements
 * generated from record definitions. Values always travel as bound parameters;
 * only table and column names from the definitions, and text the caller composes
 * itself, go into statement text. Results are SQLite result codes (0 success,
 * 1 bad argument or a definition that does not fit, 4 a row function stopped the
 * statement, 7 out of memory, else what SQLite returned). */
#ifndef ZELMOR_QUARANTINE_SQLITEHELPERS_H
#define ZELMOR_QUARANTINE_SQLITEHELPERS_H

#include <sqlite3.h>

#include "platform/PlatTypes.h"

#ifdef __cplusplus
#include <string>
#endif

#define SQLCOL_VARCHAR 1u
#define SQLCOL_INTEGER 2u
#define SQLCOL_PRIMARY_KEY 3u
#define SQLCOL_TEXT 4u

#ifdef __cplusplus
extern "C" {
#endif

/* One column of a record definition; a definition ends with a null name. */
typedef struct SQLiteColumn {
    const char* name;
    U32 type;
} SQLiteColumn;

/* One column of a table taking part in a join: its value (null: no condition) and
 * whether it is selected. */
typedef struct SQLiteJoinColumn {
    const char* value;
    S32 selected;
} SQLiteJoinColumn;

typedef struct SQLiteJoinItem {
    const char* table;
    U32 columnCount;
    const SQLiteColumn* definition;
    const SQLiteJoinColumn* columns;
} SQLiteJoinItem;

/* Called per row with the column texts (null for SQL NULL); non-zero stops. */
typedef int (*SQLiteRowFn)(void* ctx, int columnCount, char** texts);

int initSQLiteLibrary(void);
void deinitSQLiteLibrary(void);

int openSQLiteDB(const char* path, sqlite3** out_db, const void* key, U32 key_length);
/* Creates a new database file readable by its owner only. An existing file is left
 * as it is and gives 1; a file this call made is removed again when it fails. */
int createSQLiteDB(const char* path, sqlite3** out_db, const void* key, U32 key_length);
int closeSQLiteDB(sqlite3* db);
int removeSQLiteDB(const char* path);
S64 charToint64SQLiteStmt(sqlite3* db, const char* text);

int startSQLiteTransaction(sqlite3* db);
int commitSQLiteTransaction(sqlite3* db);
int exclusiveSQLiteTransactionWithRetry(sqlite3* db);
int commitSQLiteTransactionWithRetry(sqlite3* db);
int rollbackSQLiteTransaction(sqlite3* db);
int setSQLiteTransactionBusyTimeout(sqlite3* db, int ms);

int createSQLiteTable(sqlite3* db, const SQLiteColumn* def, const char* table);
int existsInSQLiteTable(sqlite3* db, const char* table, const char* const* values, U32 n,
                        const SQLiteColumn* def, S64* count_out);
int selectFromSQLiteTable(sqlite3* db, const char* table, const char* const* values, U32 n,
                          const SQLiteColumn* def, SQLiteRowFn row_fn, void* ctx);
int insertIntoSQLiteTable(sqlite3* db, const char* table, const char* const* values, U32 n,
                          const SQLiteColumn* def, S64* rowid_out);
int deleteFromSQLiteTable(sqlite3* db, const char* table, const char* const* values, U32 n,
                          const SQLiteColumn* def);
/* The whole 64-bit sum; an empty table sums to 0. */
int selectSumFromSQLiteTable(sqlite3* db, const char* table, const char* column, U64* sum_out);
int selectFromSQLiteTables(sqlite3* db, const SQLiteJoinItem* items, U32 item_count,
                           const char* extra, SQLiteRowFn row_fn, void* ctx);

#ifdef __cplusplus
}  // extern "C"

namespace quarantine::sqlgen {

// Statement texts, exposed so that they can be checked to the byte. Each gives false
// (and leaves `out` alone) for a definition that does not fit the values.
bool createTableText(const SQLiteColumn* def, const char* table, std::string& out);
bool countText(const char* table, const char* const* values, U32 n, const SQLiteColumn* def,
               std::string& out);
bool selectText(const char* table, const char* const* values, U32 n, const SQLiteColumn* def,
                std::string& out);
bool insertText(const char* table, const char* const* values, U32 n, const SQLiteColumn* def,
                std::string& out);
bool deleteText(const char* table, const char* const* values, U32 n, const SQLiteColumn* def,
                std::string& out);
std::string sumText(const char* table, const char* column);
bool joinText(const SQLiteJoinItem* items, U32 item_count, const char* extra, std::string& out);

// Users of the library right now (for tests of the start-up count).
int libraryUsers();

}  // namespace quarantine::sqlgen
#endif

#endif
