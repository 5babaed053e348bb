/*
 * Computes SHA-1 and SHA-0 over one shared context. The public calls are thin wrappers that pass a
 * sha0 flag down to the block function, where it selects the message schedule. The context does
 * not record which digest was begun, so a message must be updated and finished with calls of the
 * same family. Full blocks go through runBlocks, which picks the hardware or portable form.
 */
#include "platform/crypto/Sha1.h"

#include <string.h>

#include "platform/crypto/HashInternals.h"

namespace zelmor::crypto {
namespace {

// n must lie in 1..31, since shifting a 32-bit value by 32 is undefined.
constexpr uint32_t rotl32(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// The choice is made anew on each call, so one message may change forms between calls; both
// continue from the same five state words.
void runBlocks(SHA1Context* ctx, const uint8_t* blocks, size_t count, bool sha0) {
#if defined(__x86_64__)
    // The instructions build SHA-1's schedule only, with its one-bit rotation.
    if (!sha0 && shaHardwareChosen()) {
        sha1BlocksHardware(ctx->state, blocks, count);
        return;
    }
#endif
    sha1BlocksPortable(ctx->state, blocks, count, sha0);
}

void init(SHA1Context* ctx) {
    memset(ctx, 0, sizeof *ctx);
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xefcdab89u;
    ctx->state[2] = 0x98badcfeu;
    ctx->state[3] = 0x10325476u;
    ctx->state[4] = 0xc3d2e1f0u;
}

void update(SHA1Context* ctx, const void* data, uint32_t length, bool sha0) {
    addBitCount(ctx->bitCountLow, ctx->bitCountHigh, length);
    feedBlocks(
        ctx->buffer, ctx->waiting, 64, static_cast<const uint8_t*>(data), length,
        [ctx, sha0](const uint8_t* blocks, size_t count) { runBlocks(ctx, blocks, count, sha0); });
}

void finish(SHA1Context* ctx, uint8_t* digest, bool sha0) {
    uint32_t used = ctx->waiting;
    ctx->buffer[used++] = 0x80;
    // Room for the 8-byte length is checked after the 0x80 byte is added: 55 waiting bytes finish
    // in one block, 56 need two.
    if (64 - used < 8) {
        memset(ctx->buffer + used, 0, 64 - used);
        runBlocks(ctx, ctx->buffer, 1, sha0);
        used = 0;
    }
    memset(ctx->buffer + used, 0, 56 - used);
    storeBe32(ctx->buffer + 56, ctx->bitCountHigh);
    storeBe32(ctx->buffer + 60, ctx->bitCountLow);
    runBlocks(ctx, ctx->buffer, 1, sha0);
    for (int i = 0; i < 5; ++i) storeBe32(digest + 4 * i, ctx->state[i]);
    // Must follow the digest output, which reads the state. explicit_bzero is used because a
    // compiler may drop a plain memset of memory that is not read again.
    explicit_bzero(ctx, sizeof *ctx);
}

}  // namespace

void sha1BlocksPortable(uint32_t state[5], const uint8_t* blocks, size_t count, bool sha0) {
    const int rotation = sha0 ? 0 : 1;
    for (; count != 0; --count, blocks += 64) {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i) w[i] = loadBe32(blocks + 4 * i);
        for (int i = 16; i < 80; ++i) {
            // For example, w[16] mixes w[13], w[8], w[2] and w[0].
            const uint32_t x = w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16];
            // SHA-0 bypasses rotl32 instead of passing it 0, which would shift right by 32.
            w[i] = rotation ? rotl32(x, 1) : x;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5a827999u;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1u;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8f1bbcdcu;
            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6u;
            }
            // Needs the old a and e, so it is formed before the words move along one place.
            const uint32_t t = rotl32(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotl32(b, 30);
            b = a;
            a = t;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

}  // namespace zelmor::crypto

using namespace zelmor::crypto;

extern "C" void SHA1Init(SHA1Context* ctx) {
    init(ctx);
}
extern "C" void SHA1Update(SHA1Context* ctx, const void* data, uint32_t length) {
    update(ctx, data, length, false);
}
extern "C" void SHA1Final(SHA1Context* ctx, uint8_t* digest) {
    finish(ctx, digest, false);
}

extern "C" void SHA0Init(SHA1Context* ctx) {
    init(ctx);
}
extern "C" void SHA0Update(SHA1Context* ctx, const void* data, uint32_t length) {
    update(ctx, data, length, true);
}
extern "C" void SHA0Final(SHA1Context* ctx, uint8_t* digest) {
    finish(ctx, digest, true);
}
