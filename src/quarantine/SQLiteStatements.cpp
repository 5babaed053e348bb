// Statements generated from record definitions, with their values bound.
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "quarantine/SQLiteHelpers.h"

namespace {

// Turns a record definition and a parallel array of text values into a statement, then runs it
// with the values bound as parameters. The text builders check that definition and values fit and
// write one placeholder per given value; bindValues later walks the same arrays in the same order,
// so the two must skip the same entries. In a where clause a null value means no condition on that
// column. Selected rows pass through stepRows to the caller's function, and Statement finalizes
// whichever way a call ends.
const char* columnTypeText(U32 type) {
    switch (type) {
        case SQLCOL_VARCHAR:
            return "varchar not null";
        case SQLCOL_INTEGER:
            return "integer not null";
        case SQLCOL_PRIMARY_KEY:
            return "integer primary key asc";
        case SQLCOL_TEXT:
            return "text";
        default:
            return nullptr;
    }
}

// Counts up to the entry with the null name, which is not included. That entry must be there, or
// the loop runs past the array.
U32 columnCount(const SQLiteColumn* def) {
    U32 n = 0;
    while (def[n].name) ++n;
    return n;
}

// The value list must match the definition, and every given value a valid column.
bool valuesFit(const char* table, const char* const* values, U32 n, const SQLiteColumn* def) {
    // The order matters: columnCount reads def, so def is tested for null first. A five-column
    // definition with n = 4 is refused here, which lets the later loops index both arrays by the
    // same i.
    if (!table || !def || (n > 0 && !values) || columnCount(def) != n) return false;
    for (U32 i = 0; i < n; ++i)
        if (values[i] && !columnTypeText(def[i].type)) return false;
    return true;
}

// " where " and the conditions, each "name= ? ", joined by " and ".
void appendConditions(std::string& out, const char* const* values, U32 n, const SQLiteColumn* def,
                      const char* table = nullptr) {
    // A flag rather than the index decides on the joiner, since column 0 may be skipped. Values
    // {"1", null, "x"} for vermajor, verminor, verdate give "vermajor= ?  and verdate= ? ".
    bool first = true;
    for (U32 i = 0; i < n; ++i) {
        if (!values[i]) continue;
        if (!first) out += " and ";
        first = false;
        if (table) {
            out += table;
            out += ".";
        }
        out += def[i].name;
        out += "= ? ";
    }
}

// Lets queryText drop the where clause, as a bare " where " would not parse.
bool anyValue(const char* const* values, U32 n) {
    for (U32 i = 0; i < n; ++i)
        if (values[i]) return true;
    return false;
}

// Binds the given values in column order, from parameter `next` on.
int bindValues(sqlite3_stmt* stmt, const char* const* values, U32 n, const SQLiteColumn* def,
               int& next) {
    // Values are bound as text even for integer columns; SQLite's column affinity turns "12" into
    // the number 12 when it is stored or compared.
    for (U32 i = 0; i < n; ++i) {
        // A null value got no placeholder in the text, so it must not use up a parameter number
        // here.
        if (!values[i]) continue;
        // The row id column takes SQL NULL so that the database assigns it.
        int r = def[i].type == SQLCOL_PRIMARY_KEY && strcmp(values[i], "NULL") == 0
                    ? sqlite3_bind_null(stmt, next)
                    : sqlite3_bind_text(stmt, next, values[i], -1, SQLITE_TRANSIENT);
        if (r != SQLITE_OK) return r;
        // The caller's counter moves on, so that a join can bind table after table in one
        // numbering.
        ++next;
    }
    return SQLITE_OK;
}

// A prepared statement finalized on every path; the result of finalize counts only
// when nothing failed before.
class Statement {
  public:
    int prepare(sqlite3* db, const std::string& sql) {
        // The length includes the terminating zero, which lets SQLite read the text without
        // copying it first.
        return sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size() + 1), &stmt_,
                                  nullptr);
    }
    // Also covers an exception thrown while rows are read. After finish the pointer is null, and
    // finalizing null does nothing.
    ~Statement() { sqlite3_finalize(stmt_); }
    int finish(int firstFailure) {
        int r = sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        // Failures decided in this code, such as SQLITE_ABORT from a row function, are unknown to
        // SQLite, whose finalize would report success and hide them.
        return firstFailure != SQLITE_OK ? firstFailure : r;
    }
    sqlite3_stmt* get() const { return stmt_; }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Steps through the rows, checking each row's column names against `names` and handing
// the texts to row_fn.
int stepRows(sqlite3_stmt* stmt, const std::vector<const char*>& names, SQLiteRowFn row_fn,
             void* ctx) {
    // One array serves all rows. The texts belong to SQLite and last only until the next step or
    // finalize, so row_fn must copy what it wants to keep.
    std::vector<char*> texts(names.size());
    for (;;) {
        int r = sqlite3_step(stmt);
        if (r == SQLITE_DONE) return SQLITE_OK;
        if (r != SQLITE_ROW) return r;
        // "select *" returns the columns the table really has. A table made from another
        // definition is caught here, before row_fn reads texts by position, but only once a row
        // arrives; an empty result passes unchecked.
        if (sqlite3_column_count(stmt) != static_cast<int>(names.size())) return SQLITE_ERROR;
        for (size_t i = 0; i < names.size(); ++i) {
            const char* name = sqlite3_column_name(stmt, static_cast<int>(i));
            if (!name || strcmp(name, names[i]) != 0) return SQLITE_ERROR;
            texts[i] = reinterpret_cast<char*>(
                const_cast<unsigned char*>(sqlite3_column_text(stmt, static_cast<int>(i))));
            // A null text is normal for SQL NULL; for any other value it means that the conversion
            // ran out of memory.
            if (!texts[i] && sqlite3_column_type(stmt, static_cast<int>(i)) != SQLITE_NULL)
                return SQLITE_NOMEM;
        }
        // Without a row_fn the rows are still stepped through and checked. Rows handed over before
        // a stop or a failure are not taken back.
        if (row_fn && row_fn(ctx, static_cast<int>(names.size()), texts.data()) != 0)
            return SQLITE_ABORT;
    }
}

int runOneTable(sqlite3* db, const std::string& sql, const char* const* values, U32 n,
                const SQLiteColumn* def, S64* rowid_out) {
    Statement stmt;
    int r = stmt.prepare(db, sql);
    if (r != SQLITE_OK) return stmt.finish(r);
    int next = 1;
    r = bindValues(stmt.get(), values, n, def, next);
    if (r == SQLITE_OK) {
        // Insert and delete return no rows, so a single step runs the whole statement, and a row
        // coming back counts as an error.
        r = sqlite3_step(stmt.get());
        r = r == SQLITE_DONE ? SQLITE_OK : (r == SQLITE_ROW ? SQLITE_ERROR : r);
    }
    // The connection remembers only its latest insert, so the id is read right after the step.
    // Delete passes null, because it would get the id of some earlier insert.
    if (r == SQLITE_OK && rowid_out) *rowid_out = sqlite3_last_insert_rowid(db);
    return stmt.finish(r);
}

struct SumState {
    U64 sum = 0;
};

// Has the callback form of sqlite3_exec, where a non-zero return ends the statement with
// SQLITE_ABORT. Only the first four characters of the column name are compared, as the rest
// depends on the summed column, as in "sum(size)".
int sumRow(void* ctx, int count, char** texts, char** names) {
    if (count != 1 || !names[0] || strncmp(names[0], "sum(", 4) != 0) return 1;
    // A null sum is that of an empty table; the whole 64-bit value is kept.
    static_cast<SumState*>(ctx)->sum =
        texts[0] ? static_cast<U64>(strtoll(texts[0], nullptr, 10)) : 0;
    return 0;
}

// `head` and the table, with a where clause only when some value is given.
bool queryText(const char* head, const char* table, const char* const* values, U32 n,
               const SQLiteColumn* def, std::string& out) {
    // Nothing is written to `out` before the fit is proven. With only orig_sha given, a count on
    // BinaryInfoTable becomes "select count(1) from BinaryInfoTable where orig_sha= ? ".
    if (!valuesFit(table, values, n, def)) return false;
    out = std::string(head) + table;
    if (anyValue(values, n)) {
        out += " where ";
        appendConditions(out, values, n, def);
    }
    return true;
}

}  // namespace

namespace quarantine::sqlgen {

bool createTableText(const SQLiteColumn* def, const char* table, std::string& out) {
    // A definition without columns would give "()", which SQLite does not accept.
    if (!def || !table || !def[0].name) return false;
    // An existing table is left as it is and counts as success, even if its columns differ from
    // the definition.
    std::string s = "create table if not exists ";
    s += table;
    s += "(";
    for (U32 i = 0; def[i].name; ++i) {
        const char* type = columnTypeText(def[i].type);
        if (!type) return false;
        if (i) s += ", ";
        s += def[i].name;
        s += " ";
        s += type;
    }
    s += ")";
    // `out` is assigned only here, so an unknown type halfway through the definition leaves it
    // alone.
    out = std::move(s);
    return true;
}

bool countText(const char* table, const char* const* values, U32 n, const SQLiteColumn* def,
               std::string& out) {
    // existsInSQLiteTable compares the result's column name with "count(1)", so the two texts must
    // change together.
    return queryText("select count(1) from ", table, values, n, def, out);
}

bool selectText(const char* table, const char* const* values, U32 n, const SQLiteColumn* def,
                std::string& out) {
    return queryText("select * from ", table, values, n, def, out);
}

bool insertText(const char* table, const char* const* values, U32 n, const SQLiteColumn* def,
                std::string& out) {
    // The statement names no columns, so values go in by position and each column needs one. A
    // null is refused; for the row id, the text "NULL" asks for an automatic number.
    if (!valuesFit(table, values, n, def) || n == 0) return false;
    for (U32 i = 0; i < n; ++i)
        if (!values[i]) return false;
    out = std::string("insert into ") + table + " values(";
    // Three columns give "values( ? , ? , ? )".
    for (U32 i = 0; i < n; ++i) out += i ? ", ? " : " ? ";
    out += ")";
    return true;
}

bool deleteText(const char* table, const char* const* values, U32 n, const SQLiteColumn* def,
                std::string& out) {
    if (!valuesFit(table, values, n, def)) return false;
    // The where is written even when no value is given. SQLite then rejects the incomplete text,
    // so such a call fails instead of emptying the table.
    out = std::string("delete from ") + table + " where ";
    appendConditions(out, values, n, def);
    return true;
}

std::string sumText(const char* table, const char* column) {
    // Names cannot be bound as parameters, so both go into the text as they are.
    return std::string("select sum(") + column + ") from " + table;
}

bool joinText(const SQLiteJoinItem* items, U32 item_count, const char* extra, std::string& out) {
    if (!items || item_count == 0) return false;
    // The three lists grow in one pass, by table and then by column; selectFromSQLiteTables
    // repeats that order for names and values.
    std::string selected, tables, conditions;
    for (U32 t = 0; t < item_count; ++t) {
        const SQLiteJoinItem& item = items[t];
        if (!item.table || !item.definition || !item.columns ||
            columnCount(item.definition) != item.columnCount)
            return false;
        if (t) tables += ", ";
        tables += item.table;
        for (U32 c = 0; c < item.columnCount; ++c) {
            const SQLiteColumn& col = item.definition[c];
            if (!columnTypeText(col.type)) return false;
            if (item.columns[c].selected) {
                if (!selected.empty()) selected += ", ";
                // The table name is put in front because tables share column names, such as
                // binary_id in FileInfoTable and BinaryInfoTable.
                selected += std::string(item.table) + "." + col.name;
            }
            if (item.columns[c].value) {
                if (!conditions.empty()) conditions += " and ";
                conditions += std::string(item.table) + "." + col.name + "= ? ";
            }
        }
    }
    if (selected.empty()) return false;
    // `extra` has to supply a condition, normally the one linking the tables, because the text
    // before it ends in " where " or " and ". Selecting size with a cleanup_id value gives "select
    // BinaryInfoTable.size from FileInfoTable, BinaryInfoTable where FileInfoTable.cleanup_id= ?
    // and " and then `extra`.
    out = "select " + selected + " from " + tables + " where " + conditions;
    if (!conditions.empty()) out += " and ";
    if (extra) out += extra;
    return true;
}

}  // namespace quarantine::sqlgen

using namespace quarantine::sqlgen;

extern "C" {

int createSQLiteTable(sqlite3* db, const SQLiteColumn* def, const char* table) {
    std::string sql;
    if (!db || !createTableText(def, table, sql)) return SQLITE_ERROR;
    char* message = nullptr;
    int r = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    sqlite3_free(message);
    return r;
}

int existsInSQLiteTable(sqlite3* db, const char* table, const char* const* values, U32 n,
                        const SQLiteColumn* def, S64* count_out) {
    std::string sql;
    if (!db || !count_out || !countText(table, values, n, def, sql)) return SQLITE_ERROR;
    Statement stmt;
    int r = stmt.prepare(db, sql);
    if (r != SQLITE_OK) return stmt.finish(r);
    int next = 1;
    r = bindValues(stmt.get(), values, n, def, next);
    if (r != SQLITE_OK) return stmt.finish(r);
    r = sqlite3_step(stmt.get());
    // A count gives one row even when nothing matches, so no row at all is an error; no match is
    // success with a count of 0.
    if (r != SQLITE_ROW) return stmt.finish(r == SQLITE_DONE ? SQLITE_ERROR : r);
    const char* name = sqlite3_column_name(stmt.get(), 0);
    if (sqlite3_column_count(stmt.get()) != 1 || !name || strcmp(name, "count(1)") != 0 ||
        sqlite3_column_type(stmt.get(), 0) != SQLITE_INTEGER)
        return stmt.finish(SQLITE_ERROR);
    S64 count = sqlite3_column_int64(stmt.get(), 0);
    // The second step must report the end, which also brings out errors that show only on
    // completion. Until then count_out is untouched.
    r = sqlite3_step(stmt.get());
    if (r != SQLITE_DONE) return stmt.finish(r == SQLITE_ROW ? SQLITE_ERROR : r);
    *count_out = count;
    return stmt.finish(SQLITE_OK);
}

int selectFromSQLiteTable(sqlite3* db, const char* table, const char* const* values, U32 n,
                          const SQLiteColumn* def, SQLiteRowFn row_fn, void* ctx) {
    std::string sql;
    if (!db || !selectText(table, values, n, def, sql)) return SQLITE_ERROR;
    std::vector<const char*> names;
    // These are the names stepRows expects, in definition order.
    for (U32 i = 0; i < n; ++i) names.push_back(def[i].name);
    Statement stmt;
    int r = stmt.prepare(db, sql);
    if (r != SQLITE_OK) return stmt.finish(r);
    int next = 1;
    r = bindValues(stmt.get(), values, n, def, next);
    if (r == SQLITE_OK) r = stepRows(stmt.get(), names, row_fn, ctx);
    return stmt.finish(r);
}

int insertIntoSQLiteTable(sqlite3* db, const char* table, const char* const* values, U32 n,
                          const SQLiteColumn* def, S64* rowid_out) {
    std::string sql;
    if (!db || !insertText(table, values, n, def, sql)) return SQLITE_ERROR;
    return runOneTable(db, sql, values, n, def, rowid_out);
}

int deleteFromSQLiteTable(sqlite3* db, const char* table, const char* const* values, U32 n,
                          const SQLiteColumn* def) {
    std::string sql;
    if (!db || !deleteText(table, values, n, def, sql)) return SQLITE_ERROR;
    return runOneTable(db, sql, values, n, def, nullptr);
}

int selectSumFromSQLiteTable(sqlite3* db, const char* table, const char* column, U64* sum_out) {
    if (!db || !table || !column || !sum_out) return SQLITE_ERROR;
    SumState state;
    char* message = nullptr;
    int r = sqlite3_exec(db, sumText(table, column).c_str(), sumRow, &state, &message);
    sqlite3_free(message);
    // The caller's value changes only on success.
    if (r == SQLITE_OK) *sum_out = state.sum;
    return r;
}

int selectFromSQLiteTables(sqlite3* db, const SQLiteJoinItem* items, U32 item_count,
                           const char* extra, SQLiteRowFn row_fn, void* ctx) {
    std::string sql;
    if (!db || !joinText(items, item_count, extra, sql)) return SQLITE_ERROR;
    std::vector<const char*> names;
    for (U32 t = 0; t < item_count; ++t)
        for (U32 c = 0; c < items[t].columnCount; ++c)
            if (items[t].columns[c].selected) names.push_back(items[t].definition[c].name);
    Statement stmt;
    int r = stmt.prepare(db, sql);
    if (r != SQLITE_OK) return stmt.finish(r);
    int next = 1;
    // `next` carries over between tables: if the first one binds two values, the second starts at
    // parameter 3. joinText has already checked the pointers used here.
    for (U32 t = 0; t < item_count && r == SQLITE_OK; ++t) {
        std::vector<const char*> values;
        for (U32 c = 0; c < items[t].columnCount; ++c) values.push_back(items[t].columns[c].value);
        r = bindValues(stmt.get(), values.data(), items[t].columnCount, items[t].definition, next);
    }
    if (r == SQLITE_OK) r = stepRows(stmt.get(), names, row_fn, ctx);
    return stmt.finish(r);
}

}  // extern "C"
