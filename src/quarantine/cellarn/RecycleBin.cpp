// Bin object life: make, open, create, close, size, transactions, and the container
// files that follow a transaction's outcome.
#include "quarantine/cellarn/RecycleBin.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

namespace {

// The writer keeps its own copy of the key; wipe it before the writer goes.
void dropWriter(RecycleBin* bin) {
    if (!bin->writer) return;
    if (!bin->writer->key.empty())
        OPENSSL_cleanse(bin->writer->key.data(), bin->writer->key.size());
    delete_CISafeCopy(bin->writer);
    bin->writer = nullptr;
}

KLRESULT setUpWriter(RecycleBin* bin, const U8* key, U32 key_length) {
    bin->writer = new_CISafeCopy();
    if (!bin->writer) return KL_E_OUTOFMEMORY;
    const std::string dir = bin->directory + "/";
    KLRESULT r = SetRecycleBinLoc(bin->writer, dir.c_str());
    if (r == KL_OK) r = SetEncrKey(bin->writer, key, key_length);
    if (r != KL_OK) dropWriter(bin);
    return r;
}

std::string databasePath(const std::string& dir, const std::string& name) {
    return dir + "/" + name + ".sql";
}

// The look-ups of every save (content, references to a container or a cleanup row,
// equal time and threat) would otherwise scan whole tables, so a save would cost
// more with every item in the bin. Indexes leave the tables as they are; a bin that
// cannot take them (a read-only file) still works, only slower.
constexpr const char* kIndexes =
    "create index if not exists BinaryInfoOrigSha on BinaryInfoTable(orig_sha);"
    "create index if not exists FileInfoBinary on FileInfoTable(binary_id);"
    "create index if not exists FileInfoCleanup on FileInfoTable(cleanup_id);"
    "create index if not exists CleanupInfoTimeThreat on CleanupInfoTable(datetime, threatname);"
    "create index if not exists BinaryInfoSize on BinaryInfoTable(size);";

// Every page read from the file is decrypted and checked again; a bin of ten
// thousand items fits in this many KiB of decrypted pages.
constexpr const char* kCacheSize = "pragma cache_size = -32768;";

void addIndexes(RecycleBin* bin) {
    sqlite3_exec(bin->db->db, kCacheSize, nullptr, nullptr, nullptr);
    sqlite3_exec(bin->db->db, kIndexes, nullptr, nullptr, nullptr);
}

}  // namespace

KLRESULT newRecycleBin(RecycleBin** out, const char* directory, const char* name) {
    if (!out || !directory || !name) return KL_E_INVALIDARG;
    *out = nullptr;
    auto* bin = new (std::nothrow) RecycleBin;
    if (!bin) return KL_E_OUTOFMEMORY;
    bin->directory = directory;
    while (bin->directory.size() > 1 && bin->directory.back() == '/') bin->directory.pop_back();
    bin->name = name;
    KLRESULT r = newRecycleBinDB(&bin->db, databasePath(bin->directory, bin->name).c_str());
    if (r != KL_OK) {
        delete bin;
        return r;
    }
    *out = bin;
    return KL_OK;
}

void releaseRecycleBin(RecycleBin* bin) {
    if (!bin) return;
    closeRecycleBin(bin);
    releaseRecycleBinDB(bin->db);
    dropWriter(bin);
    delete bin;
}

KLRESULT openRecycleBin(RecycleBin* bin, const U8* key, U32 key_length) {
    if (!bin) return KL_E_INVALIDARG;
    if (bin->open) return KL_E_BIN_OPEN;
    KLRESULT r = openRecycleBinDB(bin->db, key, key_length);
    if (r != KL_OK) return r;
    if ((r = setUpWriter(bin, key, key_length)) != KL_OK) {
        closeRecycleBinDB(bin->db);
        return r;
    }
    addIndexes(bin);
    preparePendingContainers(bin);
    bin->open = 1;
    return KL_OK;
}

KLRESULT createRecycleBin(RecycleBin* bin, const U8* key, U32 key_length) {
    if (!bin) return KL_E_INVALIDARG;
    if (bin->open) return KL_W_BIN_EXISTS;
    if (existsRecycleBinDB(bin->db, key, key_length)) return KL_W_BIN_EXISTS;
    KLRESULT r = createRecycleBinDB(bin->db, key, key_length);
    if (r != KL_OK) return r;
    if ((r = setUpWriter(bin, key, key_length)) != KL_OK) {
        removeRecycleBinDB(bin->db);
        return r;
    }
    addIndexes(bin);
    preparePendingContainers(bin);
    bin->open = 1;
    return KL_OK;
}

void closeRecycleBin(RecycleBin* bin) {
    if (!bin || !bin->open) return;
    closeRecycleBinDB(bin->db);
    dropWriter(bin);
    bin->open = 0;
}

int existsRecycleBin(RecycleBin* bin, const U8* key, U32 key_length) {
    if (!bin) return 0;
    return bin->open || existsRecycleBinDB(bin->db, key, key_length);
}

KLRESULT setMaxFileSize(RecycleBin* bin, U32 size) {
    if (!bin || !bin->open) return KL_E_DB_NOT_OPEN;
    if (!bin->writer) return KL_E_UNEXPECTED;
    return SetMaxFileSize(bin->writer, size);
}

KLRESULT getTotalBinSize(RecycleBin* bin, U64* total_out) {
    if (!bin || !bin->open) return KL_E_DB_NOT_OPEN;
    if (!total_out) return KL_E_INVALIDARG;
    U64 sum = 0;
    KLRESULT r = selectSumFromBinaryInfoTable_FileSize(bin->db, &sum);
    if (r != KL_OK) return r;
    struct stat st {};
    if (::stat(bin->db->path.c_str(), &st) == 0) sum += static_cast<U64>(st.st_size);
    *total_out = sum;
    return KL_OK;
}

KLRESULT exclusiveLockRecycleBin(RecycleBin* bin) {
    if (!bin || !bin->open) return KL_E_DB_NOT_OPEN;
    bin->removeOnCommit.clear();
    bin->removeOnRollback.clear();
    return exclusiveLockRecycleBinDB(bin->db);
}

KLRESULT unlockRecycleBin(RecycleBin* bin, int commit) {
    if (!bin || !bin->open) return KL_E_DB_NOT_OPEN;
    KLRESULT r = unlockRecycleBinDB(bin->db, commit);
    const bool committed = commit == 1 && r == KL_OK;
    // A commit that failed leaves the transaction open: end it, and the files with it.
    if (commit == 1 && r != KL_OK) unlockRecycleBinDB(bin->db, 0);
    // The rows decide: a container that cannot be removed once its rows are gone is
    // left behind rather than reported as a failed removal of the item.
    for (const auto& name : committed ? bin->removeOnCommit : bin->removeOnRollback)
        SafeDeleteFromBin(bin->writer, name.c_str());
    bin->removeOnCommit.clear();
    bin->removeOnRollback.clear();
    // A save that rolled back took its container with it; its record goes too.
    if (!committed && !bin->reserved.empty()) settleContainer(bin, bin->reserved.c_str());
    bin->reserved.clear();
    return r;
}
