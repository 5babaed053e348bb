// Writing a container from an open source file.
#include <fcntl.h>
#include <openssl/rand.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <mutex>
#include <new>

#include "platform/FileWrappers.h"
#include "platform/crypto/Sha2.h"
#include "quarantine/SafeCopy.h"
#include "quarantine/SafeCopyInternal.h"

using namespace quarantine;

namespace {

void putLE32(U8* p, U32 v) {
    p[0] = static_cast<U8>(v);
    p[1] = static_cast<U8>(v >> 8);
    p[2] = static_cast<U8>(v >> 16);
    p[3] = static_cast<U8>(v >> 24);
}

// The generator gets the time and an address as extra seed once per process.
void seedOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct {
            time_t now;
            const void* address;
        } seed{time(nullptr), &once};
        RAND_seed(&seed, sizeof seed);
    });
}

class DeflateStream {
  public:
    DeflateStream() { memset(&z_, 0, sizeof z_); }
    ~DeflateStream() {
        if (started_) deflateEnd(&z_);
    }
    // The window and the hash tables fit the source: a window larger than the data
    // finds nothing more, and most quarantined files are small, so a save does not
    // set up (and clear) a quarter of a megabyte it never uses. Any window gives a
    // standard zlib stream.
    bool start(U32 length) {
        int windowBits = 9;
        while (windowBits < 15 && (1u << windowBits) < length) ++windowBits;
        int memLevel = windowBits - 7 < 1 ? 1 : (windowBits - 7 > 8 ? 8 : windowBits - 7);
        return started_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, memLevel,
                                       Z_DEFAULT_STRATEGY) == Z_OK;
    }
    z_stream& z() { return z_; }

  private:
    z_stream z_;
    bool started_ = false;
};

// A buffer that is always written before it is read, so never cleared.
struct Buffer {
    std::unique_ptr<U8[]> bytes;
    size_t size = 0;
    bool allocate(size_t n) {
        bytes.reset(new (std::nothrow) U8[n]);
        size = bytes ? n : 0;
        return bytes != nullptr;
    }
    U8* data() const { return bytes.get(); }
};

// The payload side of the writer: optional encryption, the file and the payload digest.
struct PayloadSink {
    int fd;
    EVP_CIPHER_CTX* cipher;  // null without encryption
    const Buffer& cipherOut;
    SHA2Context& digest;

    KLRESULT emit(const U8* data, size_t size) {
        if (size == 0) return KL_OK;
        if (!cipher) return put(data, size);
        int produced = 0;
        if (EVP_EncryptUpdate(cipher, cipherOut.data(), &produced, data, static_cast<int>(size)) !=
            1)
            return KL_E_CRYPTO;
        return put(cipherOut.data(), static_cast<size_t>(produced));
    }
    KLRESULT finish() {
        if (!cipher) return KL_OK;
        int produced = 0;
        if (EVP_EncryptFinal_ex(cipher, cipherOut.data(), &produced) != 1) return KL_E_CRYPTO;
        return put(cipherOut.data(), static_cast<size_t>(produced));
    }
    KLRESULT put(const U8* data, size_t size) {
        if (size == 0) return KL_OK;
        if (!writeAll(fd, data, size)) return KL_E_WRITE;
        SHA2Update(&digest, data, static_cast<uint32_t>(size));
        return KL_OK;
    }
};

KLRESULT deflateChunk(z_stream& z, const U8* data, size_t size, bool last, const Buffer& out,
                      PayloadSink& sink) {
    z.next_in = const_cast<U8*>(data);
    z.avail_in = static_cast<uInt>(size);
    int r = Z_OK;
    do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size);
        r = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        if (r == Z_STREAM_ERROR) return KL_E_COMPRESSION;
        KLRESULT e = sink.emit(out.data(), out.size - z.avail_out);
        if (e != KL_OK) return e;
    } while (z.avail_out == 0);
    if (last && r != Z_STREAM_END) return KL_E_COMPRESSION;
    return KL_OK;
}

KLRESULT copyFile(CISafeCopy* w, int source, U32 length, int out, U8* header, U32* size_out) {
    // Pieces of at most one chunk, and no larger than the source needs.
    const size_t piece = length < kChunk ? length : kChunk;
    Buffer in, zout, cipherOut;
    if (!in.allocate(piece) || !zout.allocate(piece + 64)) return KL_E_OUTOFMEMORY;
    SHA2Context original, payload;
    if (!SHA2Init(&original, 256) || !SHA2Init(&payload, 256)) return KL_E_DIGEST;
    const bool compress = w->cmprType == CISAFECOPY_CMPR_ZLIB;
    DeflateStream deflater;
    if (compress && !deflater.start(length)) return KL_E_COMPRESSION;

    CipherCtx cipher;
    if (w->encrType == CISAFECOPY_ENCR_AES256) {
        seedOnce();
        U8 aesKey[32], iv[16];
        if (w->key.empty() || RAND_bytes(header + 16, CISAFECOPY_SALT_SIZE) != 1 ||
            !deriveKeyAndIv(w->key.data(), w->key.size(), header + 16, CISAFECOPY_ITERATIONS,
                            aesKey, iv))
            return KL_E_CRYPTO;
        cipher.reset(EVP_CIPHER_CTX_new());
        bool ok =
            cipher && EVP_EncryptInit_ex(cipher.get(), storeCipher(), nullptr, aesKey, iv) == 1;
        OPENSSL_cleanse(aesKey, sizeof aesKey);
        if (!ok) return KL_E_CRYPTO;
        if (!cipherOut.allocate(zout.size + kCipherBlock)) return KL_E_OUTOFMEMORY;
    }
    if (!writeAll(out, header, CISAFECOPY_HEADER_SIZE)) return KL_E_WRITE;
    if (VENG_lseek(source, 0, SEEK_SET) != 0) return KL_E_OPEN;

    PayloadSink sink{out, cipher.get(), cipherOut, payload};
    // Only the length taken at the start is stored, and the stream is finished at the
    // end of the data even when the source shrank meanwhile: the container always
    // holds a complete stream whose digest matches what it holds.
    U32 total = 0;
    for (;;) {
        size_t want = length - total < piece ? length - total : piece;
        S32 n = want ? VENG_read(source, in.data(), static_cast<S32>(want)) : 0;
        if (n < 0) return KL_E_READ;
        total += static_cast<U32>(n);
        bool last = n == 0 || total == length;
        SHA2Update(&original, in.data(), static_cast<uint32_t>(n));
        KLRESULT e = compress ? deflateChunk(deflater.z(), in.data(), static_cast<size_t>(n), last,
                                             zout, sink)
                              : sink.emit(in.data(), static_cast<size_t>(n));
        if (e != KL_OK) return e;
        if (last) break;
    }
    KLRESULT e = sink.finish();
    if (e != KL_OK) return e;

    S32 size = VENG_tell(out);
    if (size < 0) return KL_E_WRITE;
    SHA2Final(&original, header + 24);
    SHA2Final(&payload, header + 56);
    if (VENG_lseek(out, 0, SEEK_SET) != 0 || !writeAll(out, header, CISAFECOPY_HEADER_SIZE))
        return KL_E_WRITE;
    if (size_out) *size_out = static_cast<U32>(size);
    return KL_OK;
}

}  // namespace

extern "C" KLRESULT SafeCopyFile(CISafeCopy* w, int source_fd, char* name_out, U8* original_sha_out,
                                 U32* size_out) {
    return SafeCopyFileAs(w, source_fd, nullptr, name_out, original_sha_out, size_out);
}

bool SafeCopyNextName(const CISafeCopy* w, char* name_out) {
    return w && name_out && !w->binDir.empty() && nextContainerName(w->binDir, name_out);
}

KLRESULT SafeCopyFileAs(CISafeCopy* w, int source_fd, const char* wanted, char* name_out,
                        U8* original_sha_out, U32* size_out) {
    if (!w || !name_out || !original_sha_out || source_fd < 0) return KL_E_INVALIDARG;
    S32 sourceLength = VENG_filelength(source_fd);
    if (sourceLength <= 0 || static_cast<U32>(sourceLength) > w->maxFileSize)
        return KL_E_SOURCE_SIZE;
    const U32 length = static_cast<U32>(sourceLength);

    U8 header[CISAFECOPY_HEADER_SIZE] = {};
    memcpy(header, CISafeCopyMagic, CISAFECOPY_MAGIC_SIZE);
    putLE32(header + 4, w->encrType);
    putLE32(header + 8, w->cmprType == CISAFECOPY_CMPR_ZLIB ? CISAFECOPY_FLAG_ZLIB : 0u);
    putLE32(header + 12, CISAFECOPY_ITERATIONS);

    char name[CISAFECOPY_NAME_SIZE];
    UniqueFd out = createContainerFile(w->binDir, name, wanted);
    if (!out) return KL_E_CREATE;
    CreatedFile partial(w->binDir + name);

    U32 size = 0;
    KLRESULT r = copyFile(w, source_fd, length, out.get(), header, &size);
    if (r != KL_OK) return r;
    if (out.reset() != 0) return KL_E_WRITE;
    partial.keep();
    memcpy(name_out, name, CISAFECOPY_NAME_SIZE);
    memcpy(original_sha_out, header + 24, CISAFECOPY_SHA_SIZE);
    if (size_out) *size_out = size;
    return KL_OK;
}
