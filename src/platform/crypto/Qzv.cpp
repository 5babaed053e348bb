#include "platform/crypto/Qzv.h"

#include <string.h>

#include "platform/crypto/QzvTables.h"

namespace zelmor::crypto {
namespace {

constexpr uint8_t kZeroKey[QZV_KEY_BYTES] = {};

// Eight Feistel rounds on the working block; decryption takes the rounds'
// key bytes in reverse order. The final exchange of the halves is what makes
// the same network undo itself.
void runRounds(qzv_context* ctx, bool decrypt) {
    const auto& s = kQzvSBoxes;
    const auto& k = ctx->schedule;
    uint8_t l[4], r[4];
    memcpy(l, ctx->block, 4);
    memcpy(r, ctx->block + 4, 4);
    for (int step = 0; step < QZV_ROUNDS; ++step) {
        const int i = decrypt ? QZV_ROUNDS - 1 - step : step;
        const uint8_t x1 = s[0][r[0] ^ k[0][i]];
        const uint8_t x3 = s[2][r[1] ^ k[1][i]];
        const uint8_t x2 = s[1][r[2] ^ k[2][i]];
        const uint8_t x4 = s[3][r[3] ^ k[3][i]];
        const uint8_t f[4] = {
            uint8_t((x4 & 0xF0) | (x2 & 0x0F)),
            uint8_t((x1 & 0xF0) | (x4 & 0x0F)),
            uint8_t((x3 & 0xF0) | (x1 & 0x0F)),
            uint8_t((x2 & 0xF0) | (x3 & 0x0F)),
        };
        for (int j = 0; j < 4; ++j) {
            const uint8_t newRight = uint8_t(l[j] ^ f[j]);
            l[j] = r[j];
            r[j] = newRight;
        }
    }
    memcpy(ctx->block, r, 4);
    memcpy(ctx->block + 4, l, 4);
}

}  // namespace
}  // namespace zelmor::crypto

using namespace zelmor::crypto;

extern "C" void qzv_setk(qzv_context* ctx, const uint8_t* key) {
    for (int row = 0; row < 4; ++row)
        for (int i = 0; i < QZV_ROUNDS; ++i) ctx->schedule[row][i] = key[kQzvKeySelection[row][i]];
}

extern "C" void qzv_init(qzv_context* ctx, const uint8_t* key) {
    qzv_setk(ctx, key);
    memset(ctx->chain, 0, sizeof ctx->chain);
}

extern "C" void qzv_crypt(qzv_context* ctx, int direction) {
    if (direction == QZV_ENCRYPT || direction == QZV_DECRYPT) {
        runRounds(ctx, direction == QZV_DECRYPT);
        return;
    }
    uint8_t left[4];
    memcpy(left, ctx->block, 4);
    memmove(ctx->block, ctx->block + 4, 4);
    memcpy(ctx->block + 4, left, 4);
}

extern "C" void qzv_cbcenc(qzv_context* ctx, uint8_t* block) {
    if (block == nullptr) {
        memset(ctx->chain, 0, sizeof ctx->chain);
        return;
    }
    for (int i = 0; i < QZV_BLOCK_BYTES; ++i) ctx->block[i] = uint8_t(block[i] ^ ctx->chain[i]);
    qzv_crypt(ctx, QZV_ENCRYPT);
    memcpy(ctx->chain, ctx->block, QZV_BLOCK_BYTES);
    memcpy(block, ctx->block, QZV_BLOCK_BYTES);
}

extern "C" void qzv_cbcdec(qzv_context* ctx, uint8_t* block) {
    if (block == nullptr) {
        memset(ctx->chain, 0, sizeof ctx->chain);
        return;
    }
    uint8_t cipher[QZV_BLOCK_BYTES];
    memcpy(cipher, block, QZV_BLOCK_BYTES);
    memcpy(ctx->block, cipher, QZV_BLOCK_BYTES);
    qzv_crypt(ctx, QZV_DECRYPT);
    for (int i = 0; i < QZV_BLOCK_BYTES; ++i)
        ctx->block[i] = uint8_t(ctx->block[i] ^ ctx->chain[i]);
    memcpy(ctx->chain, cipher, QZV_BLOCK_BYTES);
    memcpy(block, ctx->block, QZV_BLOCK_BYTES);
}

extern "C" int qzv_isweak(const uint8_t*) {
    return 0;
}

extern "C" void qzv_sanitise(qzv_context* ctx) {
    explicit_bzero(ctx, sizeof *ctx);
    qzv_setk(ctx, kZeroKey);
    memset(ctx->chain, 0, sizeof ctx->chain);
}

extern "C" void qzvmac_init(qzvmac_context* ctx, const uint8_t* key) {
    ctx->position = 0;
    memset(ctx->cipher.block, 0, sizeof ctx->cipher.block);
    qzv_init(&ctx->cipher, key);
}

extern "C" void qzvmac_byte(qzvmac_context* ctx, uint8_t b) {
    ctx->cipher.block[ctx->position] ^= b;
    if (++ctx->position == QZV_BLOCK_BYTES) {
        ctx->position = 0;
        qzv_crypt(&ctx->cipher, QZV_ENCRYPT);
    }
}

extern "C" void qzvmac_buffer(qzvmac_context* ctx, const void* data, uint32_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < length; ++i) qzvmac_byte(ctx, p[i]);
}

namespace {

uint64_t blockAsLittleEndian(const qzv_context& c) {
    uint64_t v = 0;
    for (int i = QZV_BLOCK_BYTES - 1; i >= 0; --i) v = (v << 8) | c.block[i];
    return v;
}

}  // namespace

extern "C" uint32_t qzvmac_finalise32(qzvmac_context* ctx) {
    if (ctx->position != 0) qzv_crypt(&ctx->cipher, QZV_ENCRYPT);
    return uint32_t(blockAsLittleEndian(ctx->cipher) >> 32);
}

extern "C" void qzvmac_finalise64(qzvmac_context* ctx, uint64_t* out) {
    *out = blockAsLittleEndian(ctx->cipher);
}

extern "C" void qzvmac_finalise2(qzvmac_context* ctx, uint64_t* out) {
    for (int i = 0; i < 3; ++i) qzv_crypt(&ctx->cipher, QZV_ENCRYPT);
    *out = blockAsLittleEndian(ctx->cipher);
}
