/* The encrypted database of one bin: where each quarantined item came from, when
 * and why it was quarantined, and which container holds its content. Items with
 * the same original content share one container and one BinaryInfoTable row.
 * Every operation returns an internal code (CellarnCodes.h). */
#ifndef ZELMOR_QUARANTINE_RECYCLEBINDB_H
#define ZELMOR_QUARANTINE_RECYCLEBINDB_H

#include <sqlite3.h>

#include "platform/PlatTypes.h"
#include "quarantine/CellarnCodes.h"

#ifdef __cplusplus
#include <string>
#endif

#define RECYCLEBINDB_SHA_HEX 65u
#define RECYCLEBINDB_VERSION_DATE "2013-04-17 00:00:00.000"

#ifdef __cplusplus
extern "C" {
#endif

/* One item between the database and the bin rules. Strings are owned by the record
 * (malloc'ed) and freed by uninitStoreFileInfo, which also zeroes it. */
typedef struct StoreFileInfo {
    S64 recordId;
    tstring directory;
    tstring name;
    tstring threatName;
    S64 savedTime;
    tstring containerName;
    char originalSha[RECYCLEBINDB_SHA_HEX];
    char containerSha[RECYCLEBINDB_SHA_HEX];
    S64 containerSize;
} StoreFileInfo;

void uninitStoreFileInfo(StoreFileInfo* record);

/* The item listing's filter: null texts add no condition; times as below. */
typedef struct RecycleBinFilter {
    const char* threatName;
    const char* directory;
    const char* name;
    S64 from;
    S64 to;
} RecycleBinFilter;

/* Called per listed item; a code other than KL_OK stops the listing with that code. */
typedef KLRESULT (*RecycleBinListFn)(void* ctx, const StoreFileInfo* item);

typedef struct RecycleBinDB RecycleBinDB;

#ifdef __cplusplus
}  // extern "C"

struct RecycleBinDB {
    sqlite3* db = nullptr;
    std::string path;
    int open = 0;
    S64 verMajor = 0;
    S64 verMinor = 0;
    std::string verDate;
};

extern "C" {
#endif

KLRESULT newRecycleBinDB(RecycleBinDB** holder, const char* path);
void releaseRecycleBinDB(RecycleBinDB* db);
void closeRecycleBinDB(RecycleBinDB* db);
KLRESULT openRecycleBinDB(RecycleBinDB* db, const void* key, U32 key_length);
/* Creates the database file with its schema and version row and leaves it open. A
 * database that exists already gives KL_W_BIN_EXISTS; a file this call did not
 * create is never removed. */
KLRESULT createRecycleBinDB(RecycleBinDB* db, const void* key, U32 key_length);
KLRESULT removeRecycleBinDB(RecycleBinDB* db);
int existsRecycleBinDB(RecycleBinDB* db, const void* key, U32 key_length);
KLRESULT exclusiveLockRecycleBinDB(RecycleBinDB* db);
KLRESULT unlockRecycleBinDB(RecycleBinDB* db, int commit);

KLRESULT existsInInfoTables_Sha(RecycleBinDB* db, StoreFileInfo* record, S64* count_out);
KLRESULT storeFileInfo(RecycleBinDB* db, StoreFileInfo* record);
KLRESULT selectFileInfo(RecycleBinDB* db, StoreFileInfo* record);
KLRESULT selectSumFromBinaryInfoTable_FileSize(RecycleBinDB* db, U64* sum_out);
KLRESULT deleteFileInfo(RecycleBinDB* db, S64 record_id, int* container_freed_out);
KLRESULT selectFiles(RecycleBinDB* db, const RecycleBinFilter* filter, RecycleBinListFn row_fn,
                     void* ctx);

#ifdef __cplusplus
}
#endif

#endif
