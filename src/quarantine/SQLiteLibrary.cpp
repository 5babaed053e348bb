// Library start-up count, keyed open and create, transactions.
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <mutex>

#include "platform/FileWrappers.h"
#include "quarantine/SQLiteHelpers.h"

namespace {

// The mutex lives as long as the process, so that no caller can race its creation or
// its retirement; only the count of users comes and goes.
std::mutex g_libraryMutex;
int g_libraryUsers = 0;

int execStatement(sqlite3* db, const char* sql) {
    if (!db) return SQLITE_ERROR;
    char* message = nullptr;
    int r = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    sqlite3_free(message);
    return r;
}

int execWithRetry(sqlite3* db, const char* sql) {
    int r = SQLITE_BUSY;
    // Each attempt itself waits up to the connection's busy time-out.
    for (int attempt = 0; attempt < 3 && r == SQLITE_BUSY; ++attempt) r = execStatement(db, sql);
    return r;
}

// Closes a half-made connection and gives its library reference back.
int failOpen(sqlite3* db, sqlite3** out_db, int r) {
    sqlite3_close(db);
    deinitSQLiteLibrary();
    *out_db = nullptr;
    return r;
}

int keyAndProbe(sqlite3* db, const void* key, U32 key_length, bool rekeyFirst) {
    if (key && key_length > 0) {
        int n = static_cast<int>(key_length);
        if (rekeyFirst) {
            int r = sqlite3_rekey(db, key, n);
            if (r != SQLITE_OK) return r;
        }
        int r = sqlite3_key(db, key, n);
        if (r != SQLITE_OK) return r;
    }
    // A wrong key shows only when the first page is read.
    return execStatement(db, "SELECT count(*) FROM sqlite_master;");
}

}  // namespace

namespace quarantine::sqlgen {

int libraryUsers() {
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    return g_libraryUsers;
}

}  // namespace quarantine::sqlgen

extern "C" {

int initSQLiteLibrary(void) {
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    int r = sqlite3_initialize();
    if (r == SQLITE_OK) ++g_libraryUsers;
    return r;
}

void deinitSQLiteLibrary(void) {
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    if (g_libraryUsers == 0) return;
    if (--g_libraryUsers == 0) {
        sqlite3_shutdown();
        EVP_cleanup();
    }
}

int openSQLiteDB(const char* path, sqlite3** out_db, const void* key, U32 key_length) {
    if (!path || !out_db) return SQLITE_ERROR;
    *out_db = nullptr;
    int r = initSQLiteLibrary();
    if (r != SQLITE_OK) return r;
    sqlite3* db = nullptr;
    r = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr);
    if (r == SQLITE_OK) r = keyAndProbe(db, key, key_length, false);
    if (r != SQLITE_OK) return failOpen(db, out_db, r);
    *out_db = db;
    return SQLITE_OK;
}

int createSQLiteDB(const char* path, sqlite3** out_db, const void* key, U32 key_length) {
    if (!path || !out_db) return SQLITE_ERROR;
    *out_db = nullptr;
    int r = initSQLiteLibrary();
    if (r != SQLITE_OK) return r;
    // The file is made here, exclusively and for its owner only, so that an existing
    // one is never touched and the records are not readable by others.
    int fd = VENG_open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        deinitSQLiteLibrary();
        return errno == EEXIST ? SQLITE_ERROR : SQLITE_CANTOPEN;
    }
    VENG_close(fd);
    sqlite3* db = nullptr;
    r = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (r == SQLITE_OK) r = keyAndProbe(db, key, key_length, true);
    if (r != SQLITE_OK) {
        failOpen(db, out_db, r);
        VENG_remove(path);
        return r;
    }
    *out_db = db;
    return SQLITE_OK;
}

int closeSQLiteDB(sqlite3* db) {
    if (!db) return SQLITE_ERROR;
    int r = sqlite3_close(db);
    deinitSQLiteLibrary();
    return r;
}

int removeSQLiteDB(const char* path) {
    if (!path) return SQLITE_ERROR;
    return VENG_remove(path) == 0 ? SQLITE_OK : SQLITE_ERROR;
}

S64 charToint64SQLiteStmt(sqlite3* db, const char* text) {
    if (!db || !text) return 0;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "select ?;", -1, &stmt, nullptr) != SQLITE_OK) return 0;
    S64 value = 0;
    if (sqlite3_bind_text(stmt, 1, text, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
}

int startSQLiteTransaction(sqlite3* db) {
    return execStatement(db, "begin transaction");
}
int commitSQLiteTransaction(sqlite3* db) {
    return execStatement(db, "commit transaction");
}
int exclusiveSQLiteTransactionWithRetry(sqlite3* db) {
    return execWithRetry(db, "begin exclusive transaction");
}
int commitSQLiteTransactionWithRetry(sqlite3* db) {
    return execWithRetry(db, "commit transaction");
}
int rollbackSQLiteTransaction(sqlite3* db) {
    return execStatement(db, "rollback transaction");
}

int setSQLiteTransactionBusyTimeout(sqlite3* db, int ms) {
    if (!db) return SQLITE_ERROR;
    return sqlite3_busy_timeout(db, ms);
}

}  // extern "C"
