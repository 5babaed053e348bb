// The writer object, its settings, the naming rule and container removal.
#include "quarantine/SafeCopy.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "platform/FileWrappers.h"
#include "platform/Locations.h"
#include "platform/TraceLog.h"
#include "quarantine/SafeCopyInternal.h"

// Creates and configures the writer object, and supplies what work on containers shares: complete
// reads and writes, key derivation, naming and removal. new_CISafeCopy sets defaults and the
// function table, and the setters check a value before they store it in the object. Container
// names come from one generator, used both to create a file and merely to find a free name. Paths
// are the stored directory plus a name, so SetRecycleBinLoc has to succeed before containers are
// addressed.
extern "C" const U8 CISafeCopyMagic[CISAFECOPY_MAGIC_SIZE] = {0x50, 0x5C, 0x01, 0x00};

namespace quarantine {

// Repeats short reads until the buffer is full or the file ends. A result below `size` means end
// of file; an error gives -1 even if some bytes have already arrived.
ssize_t readFull(int fd, void* buffer, size_t size) {
    size_t done = 0;
    auto* p = static_cast<U8*>(buffer);
    while (done < size) {
        S32 n = VENG_read(fd, p + done, static_cast<S32>(size - done));
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool writeAll(int fd, const void* data, size_t size) {
    const auto* p = static_cast<const U8*>(data);
    while (size > 0) {
        S32 n = VENG_write(fd, p, static_cast<S32>(size));
        if (n < 0) {
            // An interrupted write has stored nothing, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return false;
        }
        // Without this, a write that makes no progress would loop for ever.
        if (n == 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// OpenSSL 3 looks a named algorithm up again whenever it is used through its
// legacy handle: once per digest round, thousands of times per key derivation.
// Fetched once, the handles live as long as the process.
const EVP_MD* storeDigest() {
    // The static is set once, even with several threads calling. A failed fetch stays null for the
    // life of the process, which deriveKeyAndIv checks.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

const EVP_CIPHER* storeCipher() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return cipher;
}

bool deriveKeyAndIv(const U8* key, size_t keyLength, const U8* salt, U32 iterations, U8* aesKey,
                    U8* iv) {
    if (iterations == 0 || iterations > kMaxIterations || !storeDigest() || !storeCipher())
        return false;
    // The result is the key length, 32 bytes for AES-256, or 0 on failure. aesKey needs room for
    // 32 bytes and iv for 16; a non-null salt is read as 8 bytes.
    int n = EVP_BytesToKey(storeCipher(), storeDigest(), salt, key, static_cast<int>(keyLength),
                           static_cast<int>(iterations), aesKey, iv);
    return n == 32;
}

bool containerPath(const CISafeCopy& w, const char* name, std::string& out) {
    size_t length = w.binDir.size() + strlen(name);
    // A length equal to the limit is refused too, which leaves room for a terminating zero. No
    // separator is added, since SetRecycleBinLoc accepts only directories ending in '/'.
    if (length >= CISAFECOPY_MAX_PATH) return false;
    out = w.binDir;
    out += name;
    return true;
}

namespace {

// The rule's names for the current second, in attempt order, until `take` accepts
// one (1), refuses all (0) or fails (-1).
template <class Take>
int forEachContainerName(Take&& take) {
    // The clock is read once, so all 1000 attempts share one UTC second and differ only in the
    // three digits before ".dat": 000, 001, up to 999.
    time_t now = time(nullptr);
    struct tm t {};
    if (!gmtime_r(&now, &t)) return -1;
    for (int attempt = 0; attempt <= 999; ++attempt) {
        char candidate[32];
        int n = snprintf(candidate, sizeof candidate, "KL%04d%02d%02d%02d%02d%02d%03d%s",
                         t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                         attempt, ".dat");
        // The limit is the callers' buffer size, not that of `candidate`, because they copy
        // CISAFECOPY_NAME_SIZE bytes.
        if (n < 0 || static_cast<size_t>(n) >= CISAFECOPY_NAME_SIZE) return -1;
        int r = take(candidate);
        if (r != 0) return r;
    }
    return 0;
}

bool isRuleName(const char* name) {
    // Only length and prefix are tested, not the digits or the ending. The exact length matters
    // most, as `create` copies a fixed number of bytes from the name.
    return name && strlen(name) == CISAFECOPY_NAME_SIZE - 1 && strncmp(name, "KL", 2) == 0;
}

}  // namespace

UniqueFd createContainerFile(const std::string& dir, char* name, const char* wanted) {
    int fd = -1;
    auto create = [&](const char* candidate) {
        std::string path = dir + candidate;
        // O_EXCL makes the test for a free name and the creation one step, so two processes cannot
        // get the same file. Mode 0400 limits later opens; this descriptor can still write.
        fd = VENG_open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0400);
        if (fd >= 0) {
            memcpy(name, candidate, CISAFECOPY_NAME_SIZE);
            return 1;
        }
        // Only a taken name is worth another attempt; anything else fails the same way.
        return errno == EEXIST ? 0 : -1;
    };
    // A wanted name that is taken gives 0 and falls through to the generated ones. Success or any
    // other error ends here, with fd telling which.
    if (isRuleName(wanted) && create(wanted) != 0) return UniqueFd(fd);
    forEachContainerName(create);
    return UniqueFd(fd);
}

bool nextContainerName(const std::string& dir, char* name) {
    return forEachContainerName([&](const char* candidate) {
               struct stat st;
               // lstat does not follow links, so a dangling link also counts as taken. The name is
               // not reserved: another process may create it before the caller does.
               if (::lstat((dir + candidate).c_str(), &st) == 0) return 0;
               if (errno != ENOENT) return -1;
               memcpy(name, candidate, CISAFECOPY_NAME_SIZE);
               return 1;
           }) == 1;
}

CreatedFile::~CreatedFile() {
    // The file is removed unless path_ has been emptied by then.
    if (!path_.empty()) VENG_remove(path_.c_str());
}

}  // namespace quarantine

using namespace quarantine;

namespace {

// The entries are matched by position, so their order must follow the declaration of
// CISafeCopyVtbl.
const CISafeCopyVtbl kSafeCopyVtbl = {
    SafeDeleteFromBin, SafeRestoreFile, SafeCopyFile, FilePermissions, SetRecycleBinLoc,
    SetCmprType,       SetEncrType,     SetEncrKey,   SetMaxFileSize,
};

}  // namespace

extern "C" {

// Returns null when memory is short. Encryption is on from the start, but key and directory are
// empty until their setters are called.
CISafeCopy* new_CISafeCopy(void) {
    auto* w = new (std::nothrow) CISafeCopy{};
    if (!w) return nullptr;
    w->lpVtbl = &kSafeCopyVtbl;
    w->cmprType = CISAFECOPY_CMPR_ZLIB;
    w->encrType = CISAFECOPY_ENCR_AES256;
    w->maxFileSize = CISAFECOPY_DEFAULT_MAX_FILE_SIZE;
    return w;
}

void delete_CISafeCopy(CISafeCopy* w) {
    if (KORLogLevel >= 4)
        KORLog(4, "CSafeCopy_release: Call %X", static_cast<U32>(reinterpret_cast<uintptr_t>(w)));
    if (w) {
        // The key does not outlive the writer in freed memory.
        if (!w->key.empty()) OPENSSL_cleanse(w->key.data(), w->key.size());
        // The vector frees its memory without clearing it, so the wipe has to come before this.
        delete w;
    }
    if (KORLogLevel >= 4) KORLog(4, "CSafeCopy_release: return %X", 0u);
}

KLRESULT SetRecycleBinLoc(CISafeCopy* w, const char* dir) {
    if (!w || !dir || !*dir) return KL_E_INVALIDARG;
    size_t length = strlen(dir);
    // Names are appended directly, so without the slash containers would land beside the directory
    // instead of in it.
    if (dir[length - 1] != '/') return KL_E_BIN_DIRECTORY;
    if (TESKplatGetFileStatus(dir) != TESKPLAT_FILE_DIRECTORY) return KL_E_BIN_DIRECTORY;
    // Prove that containers can be made here before the bin counts as usable.
    std::string directory(dir);
    char name[CISAFECOPY_NAME_SIZE];
    UniqueFd probe = createContainerFile(directory, name);
    if (!probe) return KL_E_BIN_DIRECTORY;
    probe.reset();
    // Removal is part of the test, because SafeDeleteFromBin needs that right as well.
    if (VENG_remove((directory + name).c_str()) != 0) return KL_E_BIN_DIRECTORY;
    // Reached only when each test has passed; a failed call keeps the previous directory.
    w->binDir = std::move(directory);
    return KL_OK;
}

KLRESULT SetCmprType(CISafeCopy* w, U32 type) {
    if (!w || (type != CISAFECOPY_CMPR_NONE && type != CISAFECOPY_CMPR_ZLIB))
        return KL_E_INVALIDARG;
    w->cmprType = type;
    return KL_OK;
}

KLRESULT SetEncrType(CISafeCopy* w, U32 type) {
    if (!w) return KL_E_INVALIDARG;
    // Type 2 gets its own result, which sets it apart from an unknown number.
    if (type == 2) return KL_E_NOTIMPL;
    if (type != CISAFECOPY_ENCR_NONE && type != CISAFECOPY_ENCR_AES256) return KL_E_INVALIDARG;
    w->encrType = type;
    return KL_OK;
}

KLRESULT SetEncrKey(CISafeCopy* w, const U8* key, U32 length) {
    if (!w || !key || length == 0) return KL_E_INVALIDARG;
    try {
        // The copy comes first, so running out of memory leaves the old key in place. The
        // exception is caught here because it must not reach C callers.
        std::vector<U8> copy(key, key + length);
        // The move below releases the old buffer, so it is wiped while still reachable.
        if (!w->key.empty()) OPENSSL_cleanse(w->key.data(), w->key.size());
        w->key = std::move(copy);
    } catch (const std::bad_alloc&) {
        return KL_E_OUTOFMEMORY;
    }
    return KL_OK;
}

KLRESULT SetMaxFileSize(CISafeCopy* w, U32 size) {
    if (!w || size == 0) return KL_E_INVALIDARG;
    w->maxFileSize = size;
    return KL_OK;
}

KLRESULT FilePermissions(CISafeCopy*) {
    return KL_E_NOTIMPL;
}

KLRESULT SafeDeleteFromBin(CISafeCopy* w, const char* container_name) {
    if (!w || !container_name) return KL_E_INVALIDARG;
    std::string path;
    // The length is checked before anything is removed. Only the file goes; no database record is
    // touched here.
    if (!containerPath(*w, container_name, path)) return KL_E_TOO_LONG;
    if (VENG_remove(path.c_str()) != 0) return KL_E_REMOVE_CONTAINER;
    return KL_OK;
}

}  // extern "C"
