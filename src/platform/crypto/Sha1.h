// SHA-1 (FIPS 180-1) and its predecessor SHA-0 (the first FIPS 180 form).
// Both share one context; they differ only in the message schedule.
#ifndef ZELMOR_PLATFORM_CRYPTO_SHA1_H
#define ZELMOR_PLATFORM_CRYPTO_SHA1_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SHA1Context {
    uint32_t bitCountLow;
    uint32_t bitCountHigh;
    uint32_t waiting;  // bytes held in `buffer`
    uint32_t state[5];
    uint8_t buffer[64];
} SHA1Context;

enum { SHA1_DIGEST_BYTES = 20 };

void SHA1Init(SHA1Context* ctx);
void SHA1Update(SHA1Context* ctx, const void* data, uint32_t length);
// Writes 20 bytes and wipes the whole context.
void SHA1Final(SHA1Context* ctx, uint8_t* digest);

void SHA0Init(SHA1Context* ctx);
void SHA0Update(SHA1Context* ctx, const void* data, uint32_t length);
void SHA0Final(SHA1Context* ctx, uint8_t* digest);

#ifdef __cplusplus
}
#endif

#endif
