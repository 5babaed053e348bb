// Restoring the original of a container.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <new>

#include "platform/FileWrappers.h"
#include "platform/crypto/Sha2.h"
#include "quarantine/SafeCopy.h"
#include "quarantine/SafeCopyInternal.h"

using namespace quarantine;

namespace {

U32 getLE32(const U8* p) {
    return static_cast<U32>(p[0]) | static_cast<U32>(p[1]) << 8 | static_cast<U32>(p[2]) << 16 |
           static_cast<U32>(p[3]) << 24;
}

class InflateStream {
  public:
    InflateStream() { memset(&z_, 0, sizeof z_); }
    ~InflateStream() {
        if (started_) inflateEnd(&z_);
    }
    bool start() { return started_ = inflateInit(&z_) == Z_OK; }
    z_stream& z() { return z_; }

  private:
    z_stream z_;
    bool started_ = false;
};

// Where the restored bytes go: the target file and the digest of what was written.
// A failed write stops the copying; the digest check then refuses the result.
struct TargetSink {
    int fd;
    SHA2Context& digest;
    // The original's size: a payload that inflates past it is not the original,
    // and writing stops there instead of filling the disk before the digest check
    // refuses it.
    U64 limit;
    bool failed = false;
    U64 written = 0;

    void put(const U8* data, size_t size) {
        if (failed || size == 0) return;
        if (written + size > limit || !writeAll(fd, data, size)) {
            failed = true;
            return;
        }
        written += size;
        SHA2Update(&digest, data, static_cast<uint32_t>(size));
    }
};

class Restorer {
  public:
    Restorer(const U8* header, TargetSink& sink) : header_(header), sink_(sink) {}

    KLRESULT start(const CISafeCopy& w) {
        try {
            out_.resize(kChunk);
            plain_.resize(kChunk + kCipherBlock);
        } catch (const std::bad_alloc&) {
            return KL_E_OUTOFMEMORY;
        }
        inflating_ = (getLE32(header_ + 8) & CISAFECOPY_FLAG_ZLIB) != 0;
        if (inflating_ && !inflater_.start()) return KL_E_COMPRESSION;
        if (getLE32(header_ + 4) != CISAFECOPY_ENCR_AES256) return KL_OK;
        U8 aesKey[32], iv[16];
        if (w.key.empty() || !deriveKeyAndIv(w.key.data(), w.key.size(), header_ + 16,
                                             getLE32(header_ + 12), aesKey, iv))
            return KL_E_CRYPTO;
        cipher_.reset(EVP_CIPHER_CTX_new());
        bool ok =
            cipher_ && EVP_DecryptInit_ex(cipher_.get(), storeCipher(), nullptr, aesKey, iv) == 1;
        OPENSSL_cleanse(aesKey, sizeof aesKey);
        return ok ? KL_OK : KL_E_CRYPTO;
    }

    // One read of payload bytes; with none left, the final cipher block.
    KLRESULT feed(const U8* data, size_t size) {
        if (!cipher_) return consume(data, size);
        int produced = 0;
        int ok = size ? EVP_DecryptUpdate(cipher_.get(), plain_.data(), &produced, data,
                                          static_cast<int>(size))
                      : EVP_DecryptFinal_ex(cipher_.get(), plain_.data(), &produced);
        if (ok != 1) return KL_E_CRYPTO;
        return consume(plain_.data(), static_cast<size_t>(produced));
    }

    bool streamEnded() const { return ended_; }

  private:
    KLRESULT consume(const U8* data, size_t size) {
        if (!inflating_) {
            sink_.put(data, size);
            return KL_OK;
        }
        if (size == 0 || ended_) return KL_OK;
        z_stream& z = inflater_.z();
        z.next_in = const_cast<U8*>(data);
        z.avail_in = static_cast<uInt>(size);
        do {
            z.next_out = out_.data();
            z.avail_out = static_cast<uInt>(out_.size());
            int r = inflate(&z, Z_NO_FLUSH);
            // Z_BUF_ERROR only says that this round could make no progress.
            if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return KL_E_COMPRESSION;
            sink_.put(out_.data(), out_.size() - z.avail_out);
            if (r == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            if (r == Z_BUF_ERROR || sink_.failed) break;
        } while (z.avail_out == 0);
        return KL_OK;
    }

    const U8* header_;
    TargetSink& sink_;
    std::vector<U8> out_, plain_;
    InflateStream inflater_;
    CipherCtx cipher_;
    bool inflating_ = false;
    bool ended_ = false;
};

KLRESULT restoreInto(const CISafeCopy& w, int in, int target, const U8* expected, U64 limit) {
    std::vector<U8> buffer;
    try {
        buffer.resize(kChunk);
    } catch (const std::bad_alloc&) {
        return KL_E_OUTOFMEMORY;
    }
    SHA2Context digest;
    if (!SHA2Init(&digest, 256)) return KL_E_COMPRESSION;
    U8 header[CISAFECOPY_HEADER_SIZE];
    if (readFull(in, header, sizeof header) != static_cast<ssize_t>(sizeof header))
        return KL_E_READ;
    if (memcmp(header, CISafeCopyMagic, CISAFECOPY_MAGIC_SIZE) != 0) return KL_E_BAD_MAGIC;
    if (memcmp(header + 24, expected, CISAFECOPY_SHA_SIZE) != 0) return KL_E_CHECKSUM;

    TargetSink sink{target, digest, limit};
    Restorer restorer(header, sink);
    KLRESULT r = restorer.start(w);
    if (r != KL_OK) return r;
    while (!restorer.streamEnded() && !sink.failed) {
        S32 n = VENG_read(in, buffer.data(), static_cast<S32>(buffer.size()));
        if (n < 0) return KL_E_READ;
        r = restorer.feed(buffer.data(), static_cast<size_t>(n));
        if (r != KL_OK) return r;
        if (n == 0) break;
    }
    U8 got[CISAFECOPY_SHA_SIZE];
    SHA2Final(&digest, got);
    if (memcmp(got, header + 24, CISAFECOPY_SHA_SIZE) != 0) return KL_E_CHECKSUM;
    return KL_OK;
}

}  // namespace

extern "C" KLRESULT SafeRestoreFile(CISafeCopy* w, const char* container_name,
                                    const char* target_path, const U8* expected_original_sha) {
    // Sizes are 32-bit throughout: no original can be larger.
    return SafeRestoreFileUpTo(w, container_name, target_path, expected_original_sha, UINT32_MAX);
}

KLRESULT SafeRestoreFileUpTo(CISafeCopy* w, const char* container_name, const char* target_path,
                             const U8* expected_original_sha, U64 original_size) {
    if (!w || !container_name || !target_path || !expected_original_sha) return KL_E_INVALIDARG;
    std::string path;
    if (!containerPath(*w, container_name, path)) return KL_E_TOO_LONG;
    UniqueFd in(VENG_open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return KL_E_OPEN;
    {
        // Without O_NONBLOCK a FIFO planted at the target name would hold the store
        // worker here until some writer opened it.
        UniqueFd existing(VENG_open(target_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (existing) return KL_E_RESTORE_EXISTS;
    }
    // An existing target that could not be read fails here too, and stays untouched:
    // only a file that this call created is ever removed.
    UniqueFd target(VENG_open(target_path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0400));
    if (!target) return KL_E_CREATE;
    CreatedFile partial(target_path);
    KLRESULT r = restoreInto(*w, in.get(), target.get(), expected_original_sha, original_size);
    if (r != KL_OK) return r;
    if (target.reset() != 0) return KL_E_WRITE;
    partial.keep();
    return KL_OK;
}
