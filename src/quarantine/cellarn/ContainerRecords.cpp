// What the bin records about its containers beside the items, in two tables added
// to the bin's own (a bin made before them gets them when opened).
//
// Pending containers: a process that dies while it saves leaves a container file
// that no item records; nothing would ever remove it, and it would count in no
// size. So the name is recorded, and committed, before the file is written; the
// item's own commit clears it, and whatever a crash left is removed the next time
// the bin is opened, or when the bin is deleted.
//
// Original sizes: a restore writes no more than the original had, so a payload
// that inflates further is cut off at once instead of filling the disk before
// its digest is refused.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quarantine/RecycleBinSchema.h"
#include "quarantine/SQLiteHelpers.h"
#include "quarantine/cellarn/RecycleBin.h"

namespace {

constexpr const char* kPendingTable = "PendingContainerTable";
constexpr SQLiteColumn kPendingDef[] = {{"path", SQLCOL_VARCHAR}, {nullptr, 0}};
constexpr const char* kSizeTable = "OriginalSizeTable";
constexpr SQLiteColumn kSizeDef[] = {
    {"path", SQLCOL_VARCHAR}, {"size", SQLCOL_INTEGER}, {nullptr, 0}};

int readSize(void* ctx, int count, char** texts) {
    if (count >= 2 && texts[1]) *static_cast<S64*>(ctx) = strtoll(texts[1], nullptr, 10);
    return 0;
}

int collectName(void* ctx, int count, char** texts) {
    if (count >= 1 && texts[0]) static_cast<std::set<std::string>*>(ctx)->insert(texts[0]);
    return 0;
}

bool recordedByItem(RecycleBin* bin, const std::string& name) {
    const char* values[5] = {nullptr, name.c_str(), nullptr, nullptr, nullptr};
    S64 users = 1;
    // A count that cannot be read keeps the file: only a known leftover goes.
    return existsInSQLiteTable(bin->db->db, quarantine::schema::kBinaryTable, values, 5,
                               quarantine::schema::kBinaryDef, &users) != SQLITE_OK ||
           users > 0;
}

}  // namespace

void preparePendingContainers(RecycleBin* bin) {
    bin->sizeTable = createSQLiteTable(bin->db->db, kSizeDef, kSizeTable) == SQLITE_OK;
    bin->pendingTable = createSQLiteTable(bin->db->db, kPendingDef, kPendingTable) == SQLITE_OK;
    if (!bin->pendingTable) return;
    // Under the bin's lock, so that no other process is writing a container now.
    if (exclusiveLockRecycleBinDB(bin->db) != KL_OK) return;
    std::set<std::string> names;
    bool ok = pendingContainers(bin, names) == KL_OK;
    for (const std::string& name : names)
        if (isContainerName(name.c_str()) && !recordedByItem(bin, name))
            SafeDeleteFromBin(bin->writer, name.c_str());
    ok = ok && sqlite3_exec(bin->db->db, "delete from PendingContainerTable;", nullptr, nullptr,
                            nullptr) == SQLITE_OK;
    unlockRecycleBinDB(bin->db, ok ? 1 : 0);
}

KLRESULT pendingContainers(RecycleBin* bin, std::set<std::string>& names) {
    const char* values[1] = {nullptr};
    return selectFromSQLiteTable(bin->db->db, kPendingTable, values, 1, kPendingDef, collectName,
                                 &names) == SQLITE_OK
               ? KL_OK
               : KL_E_DB_QUERY;
}

void reserveContainer(RecycleBin* bin) {
    bin->reserved.clear();
    char name[CISAFECOPY_NAME_SIZE] = {};
    if (!bin->open || !bin->pendingTable || !SafeCopyNextName(bin->writer, name)) return;
    const char* values[1] = {name};
    // Its own statement, committed at once: outside the command's transaction.
    if (insertIntoSQLiteTable(bin->db->db, kPendingTable, values, 1, kPendingDef, nullptr) ==
        SQLITE_OK)
        bin->reserved = name;
}

KLRESULT settleContainer(RecycleBin* bin, const char* name) {
    if (!bin->pendingTable || !name || !*name) return KL_OK;
    const char* values[1] = {name};
    return deleteFromSQLiteTable(bin->db->db, kPendingTable, values, 1, kPendingDef) == SQLITE_OK
               ? KL_OK
               : KL_E_DB_DELETE;
}

KLRESULT recordOriginalSize(RecycleBin* bin, const char* name, U64 size) {
    if (!bin->sizeTable) return KL_OK;
    const std::string text = std::to_string(size);
    const char* values[2] = {name, text.c_str()};
    return insertIntoSQLiteTable(bin->db->db, kSizeTable, values, 2, kSizeDef, nullptr) == SQLITE_OK
               ? KL_OK
               : KL_E_DB_INSERT;
}

U64 originalSizeBound(RecycleBin* bin, const char* name) {
    S64 size = -1;
    const char* values[2] = {name, nullptr};
    if (bin->sizeTable &&
        selectFromSQLiteTable(bin->db->db, kSizeTable, values, 2, kSizeDef, readSize, &size) ==
            SQLITE_OK &&
        size >= 0)
        return static_cast<U64>(size);
    // An item saved before sizes were recorded: sizes are 32-bit throughout.
    return UINT32_MAX;
}

KLRESULT forgetOriginalSize(RecycleBin* bin, const char* name) {
    if (!bin->sizeTable) return KL_OK;
    const char* values[2] = {name, nullptr};
    return deleteFromSQLiteTable(bin->db->db, kSizeTable, values, 2, kSizeDef) == SQLITE_OK
               ? KL_OK
               : KL_E_DB_DELETE;
}
