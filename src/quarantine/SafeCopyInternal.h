// Helpers shared by the container writer and reader.
#ifndef ZELMOR_QUARANTINE_SAFECOPYINTERNAL_H
#define ZELMOR_QUARANTINE_SAFECOPYINTERNAL_H

#include <openssl/evp.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "foundation/core/UniqueFd.h"
#include "quarantine/SafeCopy.h"

namespace quarantine {
using foundation::UniqueFd;

// Streams move through buffers of this size; memory use does not grow with the file.
inline constexpr size_t kChunk = 64 * 1024;
inline constexpr size_t kCipherBlock = 16;
// The writer uses CISAFECOPY_ITERATIONS; a header asking for far more is refused so
// that a crafted container cannot keep the store busy in the key derivation.
inline constexpr U32 kMaxIterations = 100000;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Reads until `size` bytes (at most one chunk) or the end: the count read, or -1.
ssize_t readFull(int fd, void* buffer, size_t size);
// Writes every byte (at most one chunk plus a cipher block), retrying short and
// interrupted writes: true on success.
bool writeAll(int fd, const void* data, size_t size);

// The container's algorithms, fetched once per process (null if unavailable).
const EVP_MD* storeDigest();
const EVP_CIPHER* storeCipher();

// Key and IV of AES-256-CBC from the store key, the salt and the iteration count.
bool deriveKeyAndIv(const U8* key, size_t keyLength, const U8* salt, U32 iterations, U8* aesKey,
                    U8* iv);

// Bin directory joined to a container name; false when the result would not stay
// below CISAFECOPY_MAX_PATH bytes.
bool containerPath(const CISafeCopy& w, const char* name, std::string& out);

// Creates a new container file in the bin directory under the naming rule, exclusively
// and with mode 0400. The name goes to `name` (CISAFECOPY_NAME_SIZE bytes). A
// `wanted` name (one the rule gave earlier) is tried first; when it is taken, the
// rule picks another.
UniqueFd createContainerFile(const std::string& dir, char* name, const char* wanted = nullptr);
// The first name of the rule that no file in `dir` has yet.
bool nextContainerName(const std::string& dir, char* name);

// Removes a file that this process created when it goes out of scope, unless kept.
class CreatedFile {
  public:
    explicit CreatedFile(std::string path) : path_(std::move(path)) {}
    CreatedFile(const CreatedFile&) = delete;
    CreatedFile& operator=(const CreatedFile&) = delete;
    ~CreatedFile();
    void keep() { path_.clear(); }

  private:
    std::string path_;
};

}  // namespace quarantine

#endif
