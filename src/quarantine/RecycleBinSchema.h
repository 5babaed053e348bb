// Table names and record definitions of the bin database.
#ifndef ZELMOR_QUARANTINE_RECYCLEBINSCHEMA_H
#define ZELMOR_QUARANTINE_RECYCLEBINSCHEMA_H

#include "quarantine/RecycleBinDB.h"
#include "quarantine/SQLiteHelpers.h"

namespace quarantine::schema {

inline constexpr const char* kVersionTable = "DBSchemaVersionTable";
inline constexpr const char* kCleanupTable = "CleanupInfoTable";
inline constexpr const char* kFileTable = "FileInfoTable";
inline constexpr const char* kBinaryTable = "BinaryInfoTable";

inline constexpr SQLiteColumn kVersionDef[] = {{"vermajor", SQLCOL_INTEGER},
                                               {"verminor", SQLCOL_INTEGER},
                                               {"verdate", SQLCOL_TEXT},
                                               {nullptr, 0}};
inline constexpr SQLiteColumn kCleanupDef[] = {{"cleanup_id", SQLCOL_PRIMARY_KEY},
                                               {"datetime", SQLCOL_INTEGER},
                                               {"threatname", SQLCOL_VARCHAR},
                                               {nullptr, 0}};
inline constexpr SQLiteColumn kFileDef[] = {
    {"fileinfo_id", SQLCOL_PRIMARY_KEY}, {"path", SQLCOL_VARCHAR},       {"name", SQLCOL_VARCHAR},
    {"binary_id", SQLCOL_INTEGER},       {"cleanup_id", SQLCOL_INTEGER}, {nullptr, 0}};
inline constexpr SQLiteColumn kBinaryDef[] = {
    {"binary_id", SQLCOL_PRIMARY_KEY}, {"path", SQLCOL_VARCHAR}, {"orig_sha", SQLCOL_VARCHAR},
    {"dat_sha", SQLCOL_VARCHAR},       {"size", SQLCOL_INTEGER}, {nullptr, 0}};

// Checks the open flag and the version read at open.
KLRESULT requireOpen(const RecycleBinDB* db);

// Row count with the given conditions: KL_OK with the count, or KL_E_DB_QUERY.
KLRESULT countRows(RecycleBinDB* db, const char* table, const char* const* values, U32 n,
                   const SQLiteColumn* def, S64& count);
// The value of column `column` of the first selected row, which must not be 0.
KLRESULT firstRowId(RecycleBinDB* db, const char* table, const char* const* values, U32 n,
                    const SQLiteColumn* def, int column, S64& id);

}  // namespace quarantine::schema

#endif
