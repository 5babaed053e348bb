// Item operations of the bin database: de-duplication look-up, store, select,
// delete with its cascade, the size sum and the item listing.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "quarantine/RecycleBinDB.h"
#include "quarantine/RecycleBinSchema.h"

using namespace quarantine::schema;

namespace {

// Integers are bound and stored through their decimal text.
struct Decimal {
    explicit Decimal(S64 v) { snprintf(text, sizeof text, "%lld", static_cast<long long>(v)); }
    // The longest value, -9223372036854775808, takes 20 characters and the terminator. Value
    // arrays point straight into this buffer, so the object must outlive the query that uses them.
    char text[24];
};

// Null comes back both for a null source and for a failed allocation; a caller that must tell them
// apart looks at the source again, as readListingRow does.
char* copyText(const char* s) {
    return s ? strdup(s) : nullptr;
}

// The old text is freed first, so `s` must not point into `field`. After a failed copy the field
// is null, not dangling.
void replaceText(tstring& field, const char* s) {
    free(field);
    field = copyText(s);
}

// Exactly one row must match: the count, then the rule 0 / more than one.
KLRESULT requireOneRow(RecycleBinDB* db, const char* table, const char* const* values, U32 n,
                       const SQLiteColumn* def) {
    S64 count = 0;
    KLRESULT r = countRows(db, table, values, n, def, count);
    if (r != KL_OK) return r;
    if (count == 0) return KL_E_DB_NO_ROW;
    if (count > 1) return KL_E_DB_MANY_ROWS;
    return KL_OK;
}

// The id of the one row matching `conditions`, or of a row inserted from `row`.
KLRESULT findOrInsert(RecycleBinDB* db, const char* table, const SQLiteColumn* def, U32 n,
                      const char* const* conditions, const char* const* row, S64& id) {
    S64 count = 0;
    KLRESULT r = countRows(db, table, conditions, n, def, count);
    if (r != KL_OK) return r;
    // With several matches there is no telling which row to share, so nothing is inserted and no
    // id is chosen.
    if (count > 1) return KL_E_DB_DUPLICATES;
    // Column 0 holds the row id in the tables used here.
    if (count == 1) return firstRowId(db, table, conditions, n, def, 0, id);
    if (insertIntoSQLiteTable(db->db, table, row, n, def, &id) != SQLITE_OK) return KL_E_DB_INSERT;
    return KL_OK;
}

// Checks the length of 64 only, not that the characters are hex digits. With its terminator such a
// text exactly fills the 65-byte fields of StoreFileInfo.
bool isSha(const char* s) {
    return s && strlen(s) == RECYCLEBINDB_SHA_HEX - 1;
}

// The two ids lead on to the binary and the cleanup row, which selectFileInfo reads next and
// deleteFileInfo checks for other users.
struct FileRow {
    bool read = false;
    std::string directory, name;
    S64 binaryId = 0, cleanupId = 0;
};

// Columns come in the order storeFileInfo writes them: id, directory, name, binary id, cleanup id.
// The id is not checked, since the row was selected by it.
int readFileRow(void* ctx, int count, char** texts) {
    if (count != 5 || !texts[1] || !texts[2] || !texts[3] || !texts[4]) return -1;
    auto* row = static_cast<FileRow*>(ctx);
    row->directory = texts[1];
    row->name = texts[2];
    row->binaryId = strtoll(texts[3], nullptr, 10);
    row->cleanupId = strtoll(texts[4], nullptr, 10);
    row->read = true;
    return 0;
}

struct BinaryRow {
    bool read = false;
    std::string container, originalSha, containerSha;
    S64 size = 0;
};

// The original SHA must have its full length; the other texts need only be present.
int readBinaryRow(void* ctx, int count, char** texts) {
    if (count != 5 || !texts[1] || !isSha(texts[2]) || !texts[3] || !texts[4]) return -1;
    auto* row = static_cast<BinaryRow*>(ctx);
    row->container = texts[1];
    row->originalSha = texts[2];
    row->containerSha = texts[3];
    row->size = strtoll(texts[4], nullptr, 10);
    row->read = true;
    return 0;
}

// The time and threat name of a quarantine event; file rows with the same pair share one such row.
struct CleanupRow {
    bool read = false;
    S64 time = 0;
    std::string threat;
};

int readCleanupRow(void* ctx, int count, char** texts) {
    if (count != 3 || !texts[1] || !texts[2]) return -1;
    auto* row = static_cast<CleanupRow*>(ctx);
    row->time = strtoll(texts[1], nullptr, 10);
    row->threat = texts[2];
    row->read = true;
    return 0;
}

// Selects the one row of `table` whose column `column` is `id` into `reader`'s context.
template <typename Row>
KLRESULT selectOneById(RecycleBinDB* db, const char* table, const SQLiteColumn* def, U32 n,
                       U32 column, S64 id, int (*reader)(void*, int, char**), Row& row) {
    Decimal text(id);
    // Five entries fit the widest table. For the cleanup table `n` is 3 and the last two stay
    // unused, so `n` and `column` must not go beyond five columns.
    const char* values[5] = {};
    values[column] = text.text;
    KLRESULT r = requireOneRow(db, table, values, n, def);
    if (r != KL_OK) return r;
    if (selectFromSQLiteTable(db->db, table, values, n, def, reader, &row) != SQLITE_OK ||
        !row.read)
        return KL_E_DB_QUERY;
    return KL_OK;
}

// Deletes the row `id` of a cleanup or binary table when no file row refers to it.
KLRESULT deleteIfUnused(RecycleBinDB* db, const char* table, const SQLiteColumn* def, U32 n,
                        U32 fileColumn, S64 id, bool& deleted) {
    // Cleared on entry, so a variable used for two calls in a row holds the result of the second
    // alone.
    deleted = false;
    Decimal text(id);
    const char* refs[5] = {};
    // `fileColumn` is the place of the reference in the file table: 3 for a binary id, 4 for a
    // cleanup id.
    refs[fileColumn] = text.text;
    S64 users = 0;
    KLRESULT r = countRows(db, kFileTable, refs, 5, kFileDef, users);
    // A row still in use is a success with `deleted` false. If two file rows refer to binary 7,
    // deleting the first leaves one user and the row stays; deleting the second leaves none and
    // the row goes.
    if (r != KL_OK || users != 0) return r;
    const char* self[5] = {text.text};
    r = requireOneRow(db, table, self, n, def);
    if (r != KL_OK) return r;
    if (deleteFromSQLiteTable(db->db, table, self, n, def) != SQLITE_OK) return KL_E_DB_DELETE;
    deleted = true;
    return KL_OK;
}

// The row reader can only return an int, so the KLRESULT that ended the listing is kept here for
// selectFiles to return.
struct Listing {
    RecycleBinListFn fn;
    void* ctx;
    KLRESULT stopped = KL_OK;
};

int readListingRow(void* ctx, int count, char** texts) {
    auto* listing = static_cast<Listing*>(ctx);
    // Three file columns (id, directory, name), two cleanup columns (time, threat name) and three
    // binary columns (container, both SHAs), matching the columns marked 1 in selectFiles.
    if (count != 8) return -1;
    // Zeroed so that uninitStoreFileInfo can free it at any point. The size is not among the
    // selected columns, so containerSize is 0 in listed items.
    StoreFileInfo item{};
    item.recordId = texts[0] ? strtoll(texts[0], nullptr, 10) : 0;
    item.directory = copyText(texts[1]);
    item.name = copyText(texts[2]);
    item.savedTime = texts[3] ? strtoll(texts[3], nullptr, 10) : 0;
    item.threatName = copyText(texts[4]);
    item.containerName = copyText(texts[5]);
    if (texts[6]) snprintf(item.originalSha, sizeof item.originalSha, "%s", texts[6]);
    if (texts[7]) snprintf(item.containerSha, sizeof item.containerSha, "%s", texts[7]);
    // A null copy is an error only where the column had a text; a null column is passed on as
    // null.
    bool complete = (item.directory || !texts[1]) && (item.name || !texts[2]) &&
                    (item.threatName || !texts[4]) && (item.containerName || !texts[5]);
    KLRESULT r = complete ? listing->fn(listing->ctx, &item) : KL_E_OUTOFMEMORY;
    // The strings live only for the duration of the callback, which must copy what it wants to
    // keep.
    uninitStoreFileInfo(&item);
    if (r == KL_OK) return 0;
    listing->stopped = r;
    return -1;
}

}  // namespace

extern "C" {

// The record itself is not freed. Its pointers must be null or malloc'ed, so a record is zeroed
// before its first use; the zeroing at the end makes a repeated call harmless.
void uninitStoreFileInfo(StoreFileInfo* record) {
    if (!record) return;
    free(record->directory);
    free(record->name);
    free(record->threatName);
    free(record->containerName);
    memset(record, 0, sizeof *record);
}

// Looks for the content in two steps: the binary row with this original SHA, then the file rows
// that refer to it. `count_out` receives the number of file rows, and recordId is changed only
// when there is at least one.
KLRESULT existsInInfoTables_Sha(RecycleBinDB* db, StoreFileInfo* record, S64* count_out) {
    KLRESULT r = requireOpen(db);
    if (r != KL_OK) return r;
    if (!record || !count_out) return KL_E_INVALIDARG;
    *count_out = 0;
    const char* byContent[5] = {nullptr, nullptr, record->originalSha, nullptr, nullptr};
    S64 binaries = 0;
    if ((r = countRows(db, kBinaryTable, byContent, 5, kBinaryDef, binaries)) != KL_OK) return r;
    if (binaries > 1) return KL_E_DB_DUPLICATES;
    // Unknown content is a normal answer: KL_OK with a count of 0.
    if (binaries == 0) return KL_OK;
    S64 binaryId = 0;
    if ((r = firstRowId(db, kBinaryTable, byContent, 5, kBinaryDef, 0, binaryId)) != KL_OK)
        return r;
    Decimal idText(binaryId);
    const char* byBinary[5] = {nullptr, nullptr, nullptr, idText.text, nullptr};
    S64 files = 0;
    if ((r = countRows(db, kFileTable, byBinary, 5, kFileDef, files)) != KL_OK) return r;
    if (files > 0) {
        S64 fileId = 0;
        // Several items may share the content; the first row delivered stands for them all.
        if ((r = firstRowId(db, kFileTable, byBinary, 5, kFileDef, 0, fileId)) != KL_OK) return r;
        record->recordId = fileId;
    }
    *count_out = files;
    return KL_OK;
}

// The file row needs the ids of the other two, so cleanup and binary rows are found or inserted
// before it. A failure half way leaves the rows already inserted, which the caller's rollback has
// to remove.
KLRESULT storeFileInfo(RecycleBinDB* db, StoreFileInfo* record) {
    KLRESULT r = requireOpen(db);
    if (r != KL_OK) return r;
    if (!record) return KL_E_INVALIDARG;
    if (!record->directory || !record->name || !record->threatName || !record->containerName)
        return KL_E_OUTOFMEMORY;

    Decimal time(record->savedTime);
    // The condition leaves the id open, while the row to insert carries "NULL" in its place; the
    // new id comes back from the insert.
    const char* cleanupCond[3] = {nullptr, time.text, record->threatName};
    const char* cleanupRow[3] = {"NULL", time.text, record->threatName};
    S64 cleanupId = 0;
    if ((r = findOrInsert(db, kCleanupTable, kCleanupDef, 3, cleanupCond, cleanupRow, cleanupId)) !=
        KL_OK)
        return r;

    Decimal size(record->containerSize);
    // The container SHA takes no part in the match. A row with the same container name, original
    // SHA and size is reused with the container SHA it already holds.
    const char* binaryCond[5] = {nullptr, record->containerName, record->originalSha, nullptr,
                                 size.text};
    const char* binaryRow[5] = {"NULL", record->containerName, record->originalSha,
                                record->containerSha, size.text};
    S64 binaryId = 0;
    if ((r = findOrInsert(db, kBinaryTable, kBinaryDef, 5, binaryCond, binaryRow, binaryId)) !=
        KL_OK)
        return r;

    Decimal binary(binaryId), cleanup(cleanupId);
    // All four values must agree, so storing the same record twice yields the same file row and
    // the same recordId.
    const char* fileCond[5] = {nullptr, record->directory, record->name, binary.text, cleanup.text};
    const char* fileRow[5] = {"NULL", record->directory, record->name, binary.text, cleanup.text};
    S64 fileId = 0;
    if ((r = findOrInsert(db, kFileTable, kFileDef, 5, fileCond, fileRow, fileId)) != KL_OK)
        return r;
    record->recordId = fileId;
    return KL_OK;
}

// recordId is the input. All three rows are read into local copies before the record is touched,
// so a failed look-up leaves it as it was.
KLRESULT selectFileInfo(RecycleBinDB* db, StoreFileInfo* record) {
    KLRESULT r = requireOpen(db);
    if (r != KL_OK) return r;
    if (!record) return KL_E_INVALIDARG;
    FileRow file;
    if ((r = selectOneById(db, kFileTable, kFileDef, 5, 0, record->recordId, readFileRow, file)) !=
        KL_OK)
        return r;
    BinaryRow binary;
    if ((r = selectOneById(db, kBinaryTable, kBinaryDef, 5, 0, file.binaryId, readBinaryRow,
                           binary)) != KL_OK)
        return r;
    CleanupRow cleanup;
    if ((r = selectOneById(db, kCleanupTable, kCleanupDef, 3, 0, file.cleanupId, readCleanupRow,
                           cleanup)) != KL_OK)
        return r;
    replaceText(record->directory, file.directory.c_str());
    replaceText(record->name, file.name.c_str());
    replaceText(record->threatName, cleanup.threat.c_str());
    replaceText(record->containerName, binary.container.c_str());
    // After a failed copy some texts are already new while times, SHAs and size are still the old
    // ones; the caller can only free such a record.
    if (!record->directory || !record->name || !record->threatName || !record->containerName)
        return KL_E_OUTOFMEMORY;
    record->savedTime = cleanup.time;
    snprintf(record->originalSha, sizeof record->originalSha, "%s", binary.originalSha.c_str());
    snprintf(record->containerSha, sizeof record->containerSha, "%s", binary.containerSha.c_str());
    record->containerSize = binary.size;
    return KL_OK;
}

// Sums over binary rows, so a container shared by three items counts once.
KLRESULT selectSumFromBinaryInfoTable_FileSize(RecycleBinDB* db, U64* sum_out) {
    KLRESULT r = requireOpen(db);
    if (r != KL_OK) return r;
    if (!sum_out) return KL_E_INVALIDARG;
    return selectSumFromSQLiteTable(db->db, kBinaryTable, "size", sum_out) == SQLITE_OK
               ? KL_OK
               : KL_E_DB_QUERY;
}

// The file row goes first, because deleteIfUnused would otherwise count it as a user of its own
// cleanup and binary rows. `container_freed_out` becomes 1 when the binary row went too, meaning
// that no item refers to the container now.
KLRESULT deleteFileInfo(RecycleBinDB* db, S64 record_id, int* container_freed_out) {
    KLRESULT r = requireOpen(db);
    if (r != KL_OK) return r;
    if (container_freed_out) *container_freed_out = 0;
    // Read before the delete, since the two ids are needed afterwards and are gone with the row.
    FileRow file;
    if ((r = selectOneById(db, kFileTable, kFileDef, 5, 0, record_id, readFileRow, file)) != KL_OK)
        return r;
    Decimal id(record_id);
    const char* self[5] = {id.text};
    if (deleteFromSQLiteTable(db->db, kFileTable, self, 5, kFileDef) != SQLITE_OK)
        return KL_E_DB_DELETE;
    bool deleted = false;
    if ((r = deleteIfUnused(db, kCleanupTable, kCleanupDef, 3, 4, file.cleanupId, deleted)) !=
        KL_OK)
        return r;
    // This call overwrites `deleted`, so the flag below speaks of the binary row and not of the
    // cleanup row.
    if ((r = deleteIfUnused(db, kBinaryTable, kBinaryDef, 5, 3, file.binaryId, deleted)) != KL_OK)
        return r;
    if (deleted && container_freed_out) *container_freed_out = 1;
    return KL_OK;
}

KLRESULT selectFiles(RecycleBinDB* db, const RecycleBinFilter* filter, RecycleBinListFn row_fn,
                     void* ctx) {
    KLRESULT r = requireOpen(db);
    if (r != KL_OK) return r;
    if (!filter || !row_fn) return KL_E_INVALIDARG;
    const S64 from = filter->from, to = filter->to;
    // Times take special values: 0 and 0 or -1 and -1 mean no condition, 500 and 0 exactly 500,
    // 500 and -1 from 500 on, -1 and 900 up to 900, 500 and 900 both ends included. A start of 0
    // with an end, or -1 with 0, has no meaning and is refused.
    if ((from == 0 && to != 0) || (from == -1 && to == 0)) return KL_E_INVALIDARG;

    // Only these two numbers are ever written into the statement text; every text a
    // caller passes is a bound value.
    Decimal fromText(from);
    const char* exactTime = nullptr;
    std::string bounds;
    bool noTime = (from == 0 && to == 0) || (from == -1 && to == -1);
    if (!noTime && to == 0) {
        // An exact time goes in as a column value of the cleanup table, so `bounds` stays empty.
        exactTime = fromText.text;
    } else if (!noTime) {
        if (from != -1)
            bounds += std::string(" and ") + kCleanupTable + "." + "datetime" + " >= '" +
                      fromText.text + "'";
        if (to != -1)
            bounds += std::string(" and ") + kCleanupTable + "." + "datetime" + " <= '" +
                      Decimal(to).text + "'";
    }
    char joins[160];
    // Ties each file row to its one binary and one cleanup row; without these conditions the
    // select would pair every row with every other.
    snprintf(joins, sizeof joins, "%s.%s=%s.%s and %s.%s=%s.%s", kFileTable, "binary_id",
             kBinaryTable, "binary_id", kFileTable, "cleanup_id", kCleanupTable, "cleanup_id");
    std::string extra = joins + bounds;

    // The number marks whether a column is delivered to readListingRow, the text is its condition
    // or null. Changing a mark changes the count and positions that reader depends on.
    const SQLiteJoinColumn fileCols[5] = {
        {nullptr, 1}, {filter->directory, 1}, {filter->name, 1}, {nullptr, 0}, {nullptr, 0}};
    const SQLiteJoinColumn cleanupCols[3] = {{nullptr, 0}, {exactTime, 1}, {filter->threatName, 1}};
    const SQLiteJoinColumn binaryCols[5] = {
        {nullptr, 0}, {nullptr, 1}, {nullptr, 1}, {nullptr, 1}, {nullptr, 0}};
    const SQLiteJoinItem items[3] = {{kFileTable, 5, kFileDef, fileCols},
                                     {kCleanupTable, 3, kCleanupDef, cleanupCols},
                                     {kBinaryTable, 5, kBinaryDef, binaryCols}};
    Listing listing{row_fn, ctx};
    int q = selectFromSQLiteTables(db->db, items, 3, extra.c_str(), readListingRow, &listing);
    // Looked at before the query's own result, so the caller gets the callback's code and not a
    // general KL_E_DB_QUERY.
    if (listing.stopped != KL_OK) return listing.stopped;
    return q == SQLITE_OK ? KL_OK : KL_E_DB_QUERY;
}

}  // extern "C"
