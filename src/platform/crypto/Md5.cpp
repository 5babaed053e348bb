/*
 * Computes MD5 by running 64-byte blocks through 64 steps that update four state words. S_MD5Init
 * must come first; S_MD5Update then takes the message in pieces of any size, and S_MD5Final pads
 * it, runs the last block or two and writes the digest. The context has no separate count of
 * buffered bytes, so the later calls derive it from the bit count.
 */
#include "platform/crypto/Md5.h"

#include <string.h>

#include "platform/crypto/HashConstants.h"
#include "platform/crypto/HashInternals.h"

namespace zelmor::crypto {
namespace {

constexpr uint32_t rotl32(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

constexpr int kShifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Message word read at a step; the order changes every 16 steps, yet each group reads all 16 words
// once. Step 17 reads word (5 * 17 + 1) % 16 = 6.
constexpr int wordIndex(int step) {
    switch (step / 16) {
        case 0:
            return step;
        case 1:
            return (5 * step + 1) % 16;
        case 2:
            return (3 * step + 5) % 16;
        default:
            return (7 * step) % 16;
    }
}

}  // namespace

void md5BlocksPortable(uint32_t state[4], const uint8_t* blocks, size_t count) {
    for (; count != 0; --count, blocks += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = loadLe32(blocks + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
#pragma GCC unroll 64
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            if (i < 16)
                f = d ^ (b & (c ^ d));
            else if (i < 32)
                f = c ^ (d & (b ^ c));
            else if (i < 48)
                f = b ^ c ^ d;
            else
                f = c ^ (b | ~d);
            const uint32_t next =
                b + rotl32(a + f + kMd5Sines[i] + x[wordIndex(i)], kShifts[i / 16][i % 4]);
            a = d;
            d = c;
            c = b;
            b = next;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
    }
}

}  // namespace zelmor::crypto

using namespace zelmor::crypto;

extern "C" void S_MD5Init(S_MD5Context* ctx) {
    memset(ctx, 0, sizeof *ctx);
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xefcdab89u;
    ctx->state[2] = 0x98badcfeu;
    ctx->state[3] = 0x10325476u;
}

extern "C" void S_MD5Update(S_MD5Context* ctx, const void* data, uint32_t length) {
    // Must be taken before addBitCount changes the count. After 100 bytes the count is 800 bits,
    // and (800 >> 3) & 63 gives 36 waiting bytes.
    uint32_t waiting = (ctx->count[0] >> 3) & 63;
    addBitCount(ctx->count[0], ctx->count[1], length);
    feedBlocks(
        ctx->buffer, waiting, 64, static_cast<const uint8_t*>(data), length,
        [ctx](const uint8_t* blocks, size_t n) { md5BlocksPortable(ctx->state, blocks, n); });
}

extern "C" void S_MD5Final(uint8_t* digest, S_MD5Context* ctx) {
    uint32_t used = (ctx->count[0] >> 3) & 63;
    ctx->buffer[used++] = 0x80;
    // The 8-byte length must fit behind the 0x80 byte. With 55 waiting bytes it just fits; with 56
    // only 7 bytes remain and a second block is needed.
    if (64 - used < 8) {
        memset(ctx->buffer + used, 0, 64 - used);
        md5BlocksPortable(ctx->state, ctx->buffer, 1);
        used = 0;
    }
    memset(ctx->buffer + used, 0, 56 - used);
    storeLe32(ctx->buffer + 56, ctx->count[0]);
    storeLe32(ctx->buffer + 60, ctx->count[1]);
    md5BlocksPortable(ctx->state, ctx->buffer, 1);
    for (int i = 0; i < 4; ++i) storeLe32(digest + 4 * i, ctx->state[i]);
}
