// qzv: the system's 64-bit block cipher (64-bit key, eight Feistel rounds,
// four substitution tables) and qzvmac, a CBC-MAC style keyed checksum on it.
// Nothing here allocates, locks or keeps global state.
#ifndef ZELMOR_PLATFORM_CRYPTO_QZV_H
#define ZELMOR_PLATFORM_CRYPTO_QZV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    QZV_BLOCK_BYTES = 8,
    QZV_KEY_BYTES = 8,
    QZV_ROUNDS = 8,
    QZV_ENCRYPT = 0,
    QZV_DECRYPT = 1,
};

typedef struct qzv_context {
    uint8_t chain[QZV_BLOCK_BYTES];   // CBC chaining value
    uint8_t block[QZV_BLOCK_BYTES];   // working block
    uint8_t schedule[4][QZV_ROUNDS];  // row r, round i: one key byte
} qzv_context;

typedef struct qzvmac_context {
    uint8_t position;  // 0..7 within the working block
    qzv_context cipher;
} qzvmac_context;

void qzv_setk(qzv_context* ctx, const uint8_t* key);
void qzv_init(qzv_context* ctx, const uint8_t* key);
// Direction QZV_ENCRYPT or QZV_DECRYPT on the working block in place; any
// other value runs no rounds and only exchanges the block's two halves.
void qzv_crypt(qzv_context* ctx, int direction);
// A null block resets the chaining value to zero.
void qzv_cbcenc(qzv_context* ctx, uint8_t* block);
void qzv_cbcdec(qzv_context* ctx, uint8_t* block);
int qzv_isweak(const uint8_t* key);
void qzv_sanitise(qzv_context* ctx);

void qzvmac_init(qzvmac_context* ctx, const uint8_t* key);
void qzvmac_byte(qzvmac_context* ctx, uint8_t b);
void qzvmac_buffer(qzvmac_context* ctx, const void* data, uint32_t length);
uint32_t qzvmac_finalise32(qzvmac_context* ctx);
void qzvmac_finalise64(qzvmac_context* ctx, uint64_t* out);
void qzvmac_finalise2(qzvmac_context* ctx, uint64_t* out);

#ifdef __cplusplus
}
#endif

#endif
