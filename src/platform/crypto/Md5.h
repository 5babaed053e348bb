// MD5 (RFC 1321).
#ifndef ZELMOR_PLATFORM_CRYPTO_MD5_H
#define ZELMOR_PLATFORM_CRYPTO_MD5_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct S_MD5Context {
    uint32_t state[4];
    uint32_t count[2];  // message length in bits: low word, high word
    uint8_t buffer[64];
} S_MD5Context;

enum { MD5_DIGEST_BYTES = 16 };

void S_MD5Init(S_MD5Context* ctx);
void S_MD5Update(S_MD5Context* ctx, const void* data, uint32_t length);
// Writes the 16-byte digest; the context is left as it is.
void S_MD5Final(uint8_t* digest, S_MD5Context* ctx);

#ifdef __cplusplus
}
#endif

#endif
