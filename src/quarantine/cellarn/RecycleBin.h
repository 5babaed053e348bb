// The rules of one bin: its directory, its database and its container writer tied
// together. Storing de-duplicates by content, restoring checks the container first,
// removing an item removes its container when no other item uses it. All of it runs
// on the store's worker inside the command's transaction, and container files follow
// the transaction: a container written by a rolled-back command is removed, and a
// container whose last item was removed goes only once the removal is committed.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "platform/PlatTypes.h"
#include "quarantine/CellarnCodes.h"
#include "quarantine/RecycleBinDB.h"
#include "quarantine/SafeCopy.h"

struct RecycleBin {
    std::string directory;  // without a trailing "/"
    std::string name;
    RecycleBinDB* db = nullptr;
    CISafeCopy* writer = nullptr;  // only while open
    int open = 0;
    // Container files to remove once the running transaction commits, and those
    // written in it that go when it rolls back.
    std::vector<std::string> removeOnCommit;
    std::vector<std::string> removeOnRollback;
    // Whether the database has the table of pending containers, and the name
    // recorded there for the save about to run.
    bool pendingTable = false;
    std::string reserved;
    bool sizeTable = false;  // whether original sizes are recorded
};

// Called per listed item with its original digest as 32 bytes; a code other than
// KL_OK stops the listing.
typedef KLRESULT (*RecycleBinItemFn)(void* ctx, const char* directory, const char* name,
                                     const char* threat, S64 saved, S64 record_id,
                                     const U8* original_sha);

KLRESULT newRecycleBin(RecycleBin** out, const char* directory, const char* name);
void releaseRecycleBin(RecycleBin* bin);
KLRESULT openRecycleBin(RecycleBin* bin, const U8* key, U32 key_length);
KLRESULT createRecycleBin(RecycleBin* bin, const U8* key, U32 key_length);
void closeRecycleBin(RecycleBin* bin);
int existsRecycleBin(RecycleBin* bin, const U8* key, U32 key_length);
KLRESULT setMaxFileSize(RecycleBin* bin, U32 size);
KLRESULT getTotalBinSize(RecycleBin* bin, U64* total_out);
KLRESULT storeFile(RecycleBin* bin, const char* directory, const char* name, int source_fd,
                   const char* threat, S64 saved, S64* record_id_out, S64* size_out);
KLRESULT restoreFile(RecycleBin* bin, S64 record_id, U32 remove_after);
KLRESULT removeFileFromBin(RecycleBin* bin, S64 record_id, S64* freed_out);
// Removes the bin's database and the containers it records, and nothing else. A
// database that cannot be read leaves every file in place. The bin must not be open
// in a transaction; key and key_length open the database when the bin is closed.
KLRESULT removeRecycleBin(RecycleBin* bin, const U8* key, U32 key_length);
KLRESULT listFiles(RecycleBin* bin, const RecycleBinFilter* filter, RecycleBinItemFn fn, void* ctx);
KLRESULT exclusiveLockRecycleBin(RecycleBin* bin);
// A name of the writer's own form ("KL", 17 digits, ".dat").
bool isContainerName(const char* name);

// Records about containers (ContainerRecords.cpp). At open or create: makes the
// tables when missing and removes the containers a crash left that no item records.
void preparePendingContainers(RecycleBin* bin);
// Records, committed at once, the name the next container will get; outside any
// transaction. Without the table, or on failure, nothing is recorded.
void reserveContainer(RecycleBin* bin);
// Clears a recorded name (inside the save's transaction, or after it rolled back).
KLRESULT settleContainer(RecycleBin* bin, const char* name);
KLRESULT pendingContainers(RecycleBin* bin, std::set<std::string>& names);
// The original's size per container: recorded with a new container, read as the
// bound of a restore (UINT32_MAX when none was recorded), forgotten with it.
KLRESULT recordOriginalSize(RecycleBin* bin, const char* name, U64 size);
U64 originalSizeBound(RecycleBin* bin, const char* name);
KLRESULT forgetOriginalSize(RecycleBin* bin, const char* name);
// Ends the transaction and brings the container files in line with its outcome.
KLRESULT unlockRecycleBin(RecycleBin* bin, int commit);
