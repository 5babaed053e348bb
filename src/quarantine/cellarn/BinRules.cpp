// The store's rules over one bin: store with de-duplication, restore with the
// container check, remove, delete the whole bin, list.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "foundation/core/UniqueFd.h"
#include "platform/crypto/Sha2.h"
#include "quarantine/cellarn/BinLocation.h"
#include "quarantine/cellarn/RecycleBin.h"

using foundation::UniqueFd;

namespace {

// Puts files into one bin, gives them back, lists them and removes them, keeping the database rows
// and the container files in step. Content is known by its SHA-256 digest: equal files share one
// container, and a container must still match its recorded digest before anything is restored from
// it. Single-item work unlinks nothing itself but queues names on removeOnRollback or
// removeOnCommit, so it belongs inside the transaction that cellarnRunCommand opens. Deleting the
// whole bin works outside that scheme: it reads the container names first, then closes and removes
// the database, then unlinks.
constexpr size_t kHashRead = 1024;
constexpr size_t kShaBytes = 32;

// A file read whole through SHA-256 as 64 lower-case hex digits; `length` (when
// given) takes the number of bytes read.
KLRESULT hashFd(int fd, char* hex, U64* length = nullptr) {
    U64 total = 0;
    SHA2Context ctx;
    SHA2Init(&ctx, 256);
    U8 buffer[kHashRead];
    for (;;) {
        // Reading starts at the descriptor's current offset, which is why storeFile rewinds its
        // source before hashing.
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return KL_E_READ;
        if (n == 0) break;
        total += static_cast<U64>(n);
        SHA2Update(&ctx, buffer, static_cast<uint32_t>(n));
    }
    if (length) *length = total;
    U8 digest[kShaBytes];
    SHA2Final(&ctx, digest);
    // Each call writes two digits and a terminator that the next call overwrites, so hex needs 65
    // bytes. Byte 10 becomes "0a".
    for (size_t i = 0; i < kShaBytes; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return KL_OK;
}

// Takes exactly 64 characters; null or any other length fails before out is touched. "0aff..."
// gives the bytes 10, 255 and so on.
bool hexToSha(const char* hex, U8* out) {
    if (!hex || strlen(hex) != 2 * kShaBytes) return false;
    for (size_t i = 0; i < kShaBytes; ++i) {
        unsigned v = 0;
        if (sscanf(hex + 2 * i, "%2x", &v) != 1) return false;
        out[i] = static_cast<U8>(v);
    }
    return true;
}

// A plain join without any check of the name: callers run isContainerName first, or a recorded
// name could lead out of the bin directory.
std::string containerFile(const RecycleBin* bin, const char* name) {
    return bin->directory + "/" + name;
}

// Hashes the container as it lies on disk, not the original content. The caller picks the code for
// a failed open: KL_E_CREATE just after writing, KL_E_OPEN on restore. O_NOFOLLOW makes a link in
// the container's place fail to open.
KLRESULT hashContainer(const RecycleBin* bin, const char* name, char* hex, KLRESULT openFailure) {
    if (!isContainerName(name)) return KL_E_DB_QUERY;
    UniqueFd fd(::open(containerFile(bin, name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return openFailure;
    return hashFd(fd.get(), hex);
}

// The old text is freed before the copy is made, so s must not point into field. When the copy
// fails, field is null rather than dangling.
bool replaceText(tstring& field, const char* s) {
    free(field);
    field = strdup(s);
    return field != nullptr;
}

struct ListCall {
    RecycleBinItemFn fn;
    void* ctx;
};

KLRESULT forwardItem(void* ctx, const StoreFileInfo* item) {
    auto* call = static_cast<ListCall*>(ctx);
    // Zeroed first because the conversion result is ignored: a row whose digest has the wrong
    // length is still listed, with 32 zero bytes. The array lives on this stack frame, so a
    // callback that keeps the digest must copy it.
    U8 sha[kShaBytes] = {};
    hexToSha(item->originalSha, sha);
    return call->fn(call->ctx, item->directory, item->name, item->threatName, item->savedTime,
                    item->recordId, sha);
}

// Several items may share one container; the set keeps each name once, so it is unlinked once.
KLRESULT collectContainer(void* ctx, const StoreFileInfo* item) {
    if (item->containerName) static_cast<std::set<std::string>*>(ctx)->insert(item->containerName);
    return KL_OK;
}

// Frees the row's texts on each early return of the functions below.
struct Record {
    StoreFileInfo info{};
    ~Record() { uninitStoreFileInfo(&info); }
};

}  // namespace

// Container names come back from the database: only a name of the writer's own
// form is ever joined to the bin directory.
bool isContainerName(const char* name) {
    // 23 characters are "KL", 17 digits and ".dat", as in "KL00000000000000001.dat". With only
    // digits in the middle there is no room for a slash or "..".
    if (!name || strlen(name) != 23 || strncmp(name, "KL", 2) != 0 ||
        strcmp(name + 19, ".dat") != 0)
        return false;
    for (int i = 2; i < 19; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

KLRESULT storeFile(RecycleBin* bin, const char* directory, const char* name, int source_fd,
                   const char* threat, S64 saved, S64* record_id_out, S64* size_out) {
    if (!bin || !directory || !name || !threat || !record_id_out || source_fd < 0)
        return KL_E_INVALIDARG;
    if (!bin->open) return KL_E_DB_NOT_OPEN;
    // The source must be seekable, since it is read once for the digest and again for the copy; a
    // pipe fails here.
    if (::lseek(source_fd, 0, SEEK_SET) != 0) return KL_E_OPEN;
    Record rec;
    // The bytes hashed are the original: a container whose digest matches them
    // restores exactly this many.
    U64 length = 0;
    KLRESULT r = hashFd(source_fd, rec.info.originalSha, &length);
    if (r != KL_OK) return r;

    S64 users = 0;
    // Only originalSha is filled in so far, so the lookup goes by content and not by path.
    if ((r = existsInInfoTables_Sha(bin->db, &rec.info, &users)) != KL_OK) return r;
    if (users > 0) {
        // Equal content: the item shares the container of the first one.
        if ((r = selectFileInfo(bin->db, &rec.info)) != KL_OK) return r;
    } else {
        char container[CISAFECOPY_NAME_SIZE] = {};
        U8 sha[kShaBytes];
        U32 size = 0;
        if ((r = SafeCopyFileAs(bin->writer, source_fd,
                                bin->reserved.empty() ? nullptr : bin->reserved.c_str(), container,
                                sha, &size)) != KL_OK)
            return r;
        // Queued as soon as the container exists, so that a failure in any later step lets the
        // rollback take the file away again.
        bin->removeOnRollback.emplace_back(container);
        // This digest of the finished container is what restoreFile later compares with the file
        // on disk.
        if ((r = hashContainer(bin, container, rec.info.containerSha, KL_E_CREATE)) != KL_OK)
            return r;
        if (!replaceText(rec.info.containerName, container)) return KL_E_OUTOFMEMORY;
        rec.info.containerSize = size;
        if ((r = recordOriginalSize(bin, container, length)) != KL_OK) return r;
    }
    // On the shared path the record was loaded from an existing row, so the new item's own
    // directory, name and threat have to replace what came with it.
    if (!replaceText(rec.info.directory, directory) || !replaceText(rec.info.name, name) ||
        !replaceText(rec.info.threatName, threat))
        return KL_E_OUTOFMEMORY;
    rec.info.savedTime = saved;
    if ((r = storeFileInfo(bin->db, &rec.info)) != KL_OK) return r;
    // Committed with the item: from then on the item records the container.
    if ((r = settleContainer(bin, bin->reserved.c_str())) != KL_OK) return r;
    *record_id_out = rec.info.recordId;
    // The size of the container, not of the original; for shared content it is that of the
    // container already there.
    if (size_out) *size_out = rec.info.containerSize;
    return KL_OK;
}

KLRESULT restoreFile(RecycleBin* bin, S64 record_id, U32 remove_after) {
    if (!bin) return KL_E_INVALIDARG;
    if (!bin->open) return KL_E_DB_NOT_OPEN;
    Record rec;
    rec.info.recordId = record_id;
    KLRESULT r = selectFileInfo(bin->db, &rec.info);
    if (r != KL_OK) return r;
    U8 sha[kShaBytes];
    if (!hexToSha(rec.info.originalSha, sha)) return KL_E_DB_QUERY;
    // A recorded name is one file name; anything that would walk elsewhere is refused.
    const std::string name = rec.info.name;
    if (name.find('/') != std::string::npos || name == "." || name == "..") return KL_E_INVALIDARG;

    char hex[RECYCLEBINDB_SHA_HEX] = {};
    // Checked before the target directory is opened, so a damaged container creates no
    // directories.
    if ((r = hashContainer(bin, rec.info.containerName, hex, KL_E_OPEN)) != KL_OK) return r;
    if (strcmp(hex, rec.info.containerSha) != 0) return KL_E_CHECKSUM;

    UniqueFd dir = cellarn::openRestoreDirectory(rec.info.directory);
    if (!dir) return KL_E_CREATE;
    // The target is reached through the directory just opened, so no level of the
    // path is looked up again; the writer creates it exclusively, never through a link.
    std::string target = "/proc/self/fd/" + std::to_string(dir.get());
    // With descriptor 7 and the name "a.txt" the target is "/proc/self/fd/7/a.txt". It works only
    // while dir stays open, hence dir must outlive the restore call.
    if (!name.empty()) target += "/" + name;
    if ((r = SafeRestoreFileUpTo(bin->writer, rec.info.containerName, target.c_str(), sha,
                                 originalSizeBound(bin, rec.info.containerName))) != KL_OK)
        return r;
    // Reached only after a successful restore. If the removal fails, its code is returned although
    // the file is already back in place.
    if (remove_after) r = removeFileFromBin(bin, record_id, nullptr);
    return r;
}

KLRESULT removeFileFromBin(RecycleBin* bin, S64 record_id, S64* freed_out) {
    if (freed_out) *freed_out = 0;
    if (!bin) return KL_E_INVALIDARG;
    if (!bin->open) return KL_E_DB_NOT_OPEN;
    Record rec;
    rec.info.recordId = record_id;
    // The row is read before it is deleted because the container name and size are needed
    // afterwards.
    KLRESULT r = selectFileInfo(bin->db, &rec.info);
    if (r != KL_OK) return r;
    int freed = 0;
    if ((r = deleteFileInfo(bin->db, record_id, &freed)) != KL_OK) return r;
    // While freed is 0 the container stays and the caller is told 0 bytes, as for content that
    // another item still uses.
    if (freed) {
        if ((r = forgetOriginalSize(bin, rec.info.containerName)) != KL_OK) return r;
        // Unlinking waits for the commit; after a rollback the row is back and still needs its
        // container.
        if (isContainerName(rec.info.containerName))
            bin->removeOnCommit.emplace_back(rec.info.containerName);
        if (freed_out) *freed_out = rec.info.containerSize;
    }
    return KL_OK;
}

KLRESULT listFiles(RecycleBin* bin, const RecycleBinFilter* filter, RecycleBinItemFn fn,
                   void* ctx) {
    if (!bin || !filter || !fn) return KL_E_INVALIDARG;
    if (!bin->open) return KL_E_DB_NOT_OPEN;
    ListCall call{fn, ctx};
    return selectFiles(bin->db, filter, forwardItem, &call);
}

KLRESULT removeRecycleBin(RecycleBin* bin, const U8* key, U32 key_length) {
    if (!bin) return KL_E_INVALIDARG;
    KLRESULT r = KL_OK;
    if (!bin->open && (r = openRecycleBin(bin, key, key_length)) != KL_OK) return r;
    std::set<std::string> containers;
    const RecycleBinFilter all{};
    // Once the database is gone nothing names the containers, so they are collected first. If that
    // fails, the bin is closed and nothing is deleted.
    r = selectFiles(bin->db, &all, collectContainer, &containers);
    // Containers a crash left behind belong to the bin as well.
    if (r == KL_OK && bin->pendingTable) r = pendingContainers(bin, containers);
    closeRecycleBin(bin);
    if (r != KL_OK) return r;
    if ((r = removeRecycleBinDB(bin->db)) != KL_OK) return r;
    for (const auto& name : containers) {
        if (!isContainerName(name.c_str())) continue;
        // A container that is already missing counts as removed. Other failures do not stop the
        // loop; the remaining files are still tried and the error is returned at the end.
        if (::unlink(containerFile(bin, name.c_str()).c_str()) != 0 && errno != ENOENT &&
            r == KL_OK)
            r = KL_E_REMOVE_CONTAINER;
    }
    return r;
}
