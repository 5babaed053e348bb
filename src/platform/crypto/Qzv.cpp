#include "platform/crypto/Qzv.h"

#include <endian.h>
#include <string.h>

#include "platform/crypto/QzvTables.h"

namespace zelmor::crypto {
namespace {

constexpr uint8_t kZeroKey[QZV_KEY_BYTES] = {};

// The round function works on the halves as little-endian 32-bit words. Each
// substitution result lands in two nibbles of F, and those nibbles are disjoint
// across the four tables, so F is the OR of four word lookups:
//   x1 = S1[r0 ^ k0]: high nibble to F1, low nibble to F2
//   x3 = S3[r1 ^ k1]: high nibble to F2, low nibble to F3
//   x2 = S2[r2 ^ k2]: high nibble to F3, low nibble to F0
//   x4 = S4[r3 ^ k3]: high nibble to F0, low nibble to F1
struct SpreadTables {
    uint32_t byRightByte[4][256];
};

constexpr SpreadTables makeSpreadTables() {
    SpreadTables t{};
    const auto& s = kQzvSBoxes;
    for (uint32_t b = 0; b < 256; ++b) {
        const uint32_t x1 = s[0][b], x3 = s[2][b], x2 = s[1][b], x4 = s[3][b];
        t.byRightByte[0][b] = (x1 & 0xF0) << 8 | (x1 & 0x0F) << 16;
        t.byRightByte[1][b] = (x3 & 0xF0) << 16 | (x3 & 0x0F) << 24;
        t.byRightByte[2][b] = (x2 & 0xF0) << 24 | (x2 & 0x0F);
        t.byRightByte[3][b] = (x4 & 0xF0) | (x4 & 0x0F) << 8;
    }
    return t;
}

constexpr SpreadTables kSpread = makeSpreadTables();

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return le32toh(v);
}

inline void store32(uint8_t* p, uint32_t v) {
    v = htole32(v);
    memcpy(p, &v, 4);
}

inline uint32_t spread(uint32_t right, uint32_t roundKey) {
    const uint32_t t = right ^ roundKey;
    const auto& s = kSpread.byRightByte;
    return s[0][t & 0xFF] | s[1][(t >> 8) & 0xFF] | s[2][(t >> 16) & 0xFF] | s[3][t >> 24];
}

// The four schedule rows' bytes of each round as one word, in the order the
// rounds take them.
struct RoundKeys {
    uint32_t word[QZV_ROUNDS];
};

RoundKeys roundKeys(const qzv_context& ctx, bool decrypt) {
    RoundKeys k;
    const auto& s = ctx.schedule;
    for (int step = 0; step < QZV_ROUNDS; ++step) {
        const int i = decrypt ? QZV_ROUNDS - 1 - step : step;
        k.word[step] = uint32_t(s[0][i]) | uint32_t(s[1][i]) << 8 | uint32_t(s[2][i]) << 16 |
                       uint32_t(s[3][i]) << 24;
    }
    return k;
}

// Eight Feistel rounds, two per turn so that the halves never move: after each
// pair `l` and `r` are again the left and the right half.
inline void rounds(uint32_t& l, uint32_t& r, const RoundKeys& k) {
    for (int step = 0; step < QZV_ROUNDS; step += 2) {
        l ^= spread(r, k.word[step]);
        r ^= spread(l, k.word[step + 1]);
    }
}

// Eight Feistel rounds on the working block; decryption takes the rounds'
// key bytes in reverse order. The final exchange of the halves is what makes
// the same network undo itself.
void runRounds(qzv_context* ctx, bool decrypt) {
    uint32_t l = load32(ctx->block), r = load32(ctx->block + 4);
    rounds(l, r, roundKeys(*ctx, decrypt));
    store32(ctx->block, r);
    store32(ctx->block + 4, l);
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
    // Up to the next block boundary, byte by byte.
    while (length > 0 && ctx->position != 0) {
        qzvmac_byte(ctx, *p++);
        --length;
    }
    // Whole blocks with the halves kept in registers: each block is XORed in and
    // encrypted; the output exchange of the halves is folded into the next load.
    if (length >= QZV_BLOCK_BYTES) {
        const RoundKeys k = roundKeys(ctx->cipher, false);
        uint32_t left = load32(ctx->cipher.block), right = load32(ctx->cipher.block + 4);
        for (; length >= QZV_BLOCK_BYTES; p += QZV_BLOCK_BYTES, length -= QZV_BLOCK_BYTES) {
            uint32_t l = left ^ load32(p), r = right ^ load32(p + 4);
            rounds(l, r, k);
            left = r;
            right = l;
        }
        store32(ctx->cipher.block, left);
        store32(ctx->cipher.block + 4, right);
    }
    while (length > 0) {
        qzvmac_byte(ctx, *p++);
        --length;
    }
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
