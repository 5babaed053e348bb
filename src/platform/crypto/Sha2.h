// SHA-224, SHA-256, SHA-384 and SHA-512 (FIPS 180-2).
// Plain functions without locks; a context belongs to one caller and is
// initialised again before it is reused.
#ifndef ZELMOR_PLATFORM_CRYPTO_SHA2_H
#define ZELMOR_PLATFORM_CRYPTO_SHA2_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct SHA2Context;

// Runs the compression function over `count` whole blocks. The 224/256 forms
// work on `state.w32`, the 384/512 forms on `state.w64`.
typedef void (*SHA2BlockFunction)(struct SHA2Context* ctx, const uint8_t* blocks, size_t count);

typedef struct SHA2Context {
    uint32_t bitCountLow;
    uint32_t bitCountHigh;
    uint32_t waiting;    // bytes held in `buffer`
    int32_t digestBits;  // 224, 256, 384 or 512
    uint32_t blockSize;  // 64 for 224/256, 128 for 384/512
    union {
        uint32_t w32[8];
        uint64_t w64[8];
    } state;
    uint8_t buffer[128];
    SHA2BlockFunction blockFunction;
} SHA2Context;

enum {
    SHA224_DIGEST_BYTES = 28,
    SHA256_DIGEST_BYTES = 32,
    SHA384_DIGEST_BYTES = 48,
    SHA512_DIGEST_BYTES = 64,
};

// 1 for bits 224, 256, 384 or 512. Any other value is stored in the context
// and 0 is returned; such a context digests nothing.
int SHA2Init(SHA2Context* ctx, int bits);
void SHA2Update(SHA2Context* ctx, const void* data, uint32_t length);
// Writes digestBits / 8 bytes and wipes counts, state and buffer.
void SHA2Final(SHA2Context* ctx, uint8_t* digest);
// True for the digest sizes 28, 32, 48 and 64 bytes.
int SHA2IsValidChecksumLength(uint32_t bytes);

#ifdef __cplusplus
}
#endif

#endif
