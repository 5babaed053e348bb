/*
 * Computes the four SHA-2 digests with two block functions: 64-byte blocks of 32-bit words for
 * SHA-224 and SHA-256, 128-byte blocks of 64-bit words for SHA-384 and SHA-512. SHA2Init sets the
 * starting state, block size and block function for the requested length, and SHA2Update and
 * SHA2Final work from those fields. A null block function marks a context whose setup was refused,
 * and both calls then do nothing. After SHA2Final the context needs a new SHA2Init.
 */
#include "platform/crypto/Sha2.h"

#include <string.h>

#include "platform/crypto/HashConstants.h"
#include "platform/crypto/HashInternals.h"

namespace zelmor::crypto {
namespace {

constexpr uint32_t rotr32(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}
constexpr uint64_t rotr64(uint64_t x, int n) {
    return (x >> n) | (x << (64 - n));
}

void block256Portable(SHA2Context* ctx, const uint8_t* blocks, size_t count) {
    sha256BlocksPortable(ctx->state.w32, blocks, count);
}

#if defined(__x86_64__)
void block256Hardware(SHA2Context* ctx, const uint8_t* blocks, size_t count) {
    sha256BlocksHardware(ctx->state.w32, blocks, count);
}
#endif

void block512(SHA2Context* ctx, const uint8_t* blocks, size_t count) {
    sha512BlocksPortable(ctx->state.w64, blocks, count);
}

// Called from SHA2Init alone, so a message keeps one form to its end even if HashForcePortable is
// called meanwhile. There is no hardware choice for the 64-bit digests.
SHA2BlockFunction choose256() {
#if defined(__x86_64__)
    if (shaHardwareChosen()) return block256Hardware;
#endif
    return block256Portable;
}

}  // namespace

// Each block is expanded to 64 words, mixed into a copy of the state over 64 rounds, and the
// result added back to the state. A count of zero leaves the state unchanged.
void sha256BlocksPortable(uint32_t state[8], const uint8_t* blocks, size_t count) {
    for (; count != 0; --count, blocks += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) w[i] = loadBe32(blocks + 4 * i);
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr32(w[i - 15], 7) ^ rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr32(w[i - 2], 17) ^ rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
            // Sums wrap modulo 2^32, as the algorithm requires. w[16], for example, is built from
            // w[0], w[1], w[9] and w[14].
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            // t1 and t2 must both be formed before the words move, because they read the old
            // values; t1 then enters the new e as well as the new a.
            const uint32_t t1 = h + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) +
                                ((e & f) ^ (~e & g)) + kSha256Rounds[i] + w[i];
            const uint32_t t2 =
                (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

// Same structure as sha256BlocksPortable, but with 64-bit words, 80 rounds and its own rotation
// amounts, so the rotations of one cannot be reused in the other.
void sha512BlocksPortable(uint64_t state[8], const uint8_t* blocks, size_t count) {
    for (; count != 0; --count, blocks += 128) {
        uint64_t w[80];
        for (int i = 0; i < 16; ++i) w[i] = loadBe64(blocks + 8 * i);
        for (int i = 16; i < 80; ++i) {
            const uint64_t s0 = rotr64(w[i - 15], 1) ^ rotr64(w[i - 15], 8) ^ (w[i - 15] >> 7);
            const uint64_t s1 = rotr64(w[i - 2], 19) ^ rotr64(w[i - 2], 61) ^ (w[i - 2] >> 6);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 80; ++i) {
            const uint64_t t1 = h + (rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41)) +
                                ((e & f) ^ (~e & g)) + kSha512Rounds[i] + w[i];
            const uint64_t t2 =
                (rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

}  // namespace zelmor::crypto

using namespace zelmor::crypto;

extern "C" int SHA2Init(SHA2Context* ctx, int bits) {
    // Clearing first also leaves blockFunction null, which is what an unsupported length returns
    // with.
    memset(ctx, 0, sizeof *ctx);
    ctx->digestBits = bits;
    switch (bits) {
        case 224:
            memcpy(ctx->state.w32, kSha224Initial, sizeof kSha224Initial);
            ctx->blockSize = 64;
            ctx->blockFunction = choose256();
            return 1;
        case 256:
            memcpy(ctx->state.w32, kSha256Initial, sizeof kSha256Initial);
            ctx->blockSize = 64;
            ctx->blockFunction = choose256();
            return 1;
        case 384:
            memcpy(ctx->state.w64, kSha384Initial, sizeof kSha384Initial);
            ctx->blockSize = 128;
            ctx->blockFunction = block512;
            return 1;
        case 512:
            memcpy(ctx->state.w64, kSha512Initial, sizeof kSha512Initial);
            ctx->blockSize = 128;
            ctx->blockFunction = block512;
            return 1;
        default:
            // No block function: a caller that ignores the 0 gets no digest
            // rather than a jump through a null pointer.
            return 0;
    }
}

extern "C" void SHA2Update(SHA2Context* ctx, const void* data, uint32_t length) {
    if (ctx->blockFunction == nullptr) return;
    // Counts the whole message in bits, including bytes that still wait in the buffer, because the
    // padding stores this total.
    addBitCount(ctx->bitCountLow, ctx->bitCountHigh, length);
    feedBlocks(
        ctx->buffer, ctx->waiting, ctx->blockSize, static_cast<const uint8_t*>(data), length,
        [ctx](const uint8_t* blocks, size_t count) { ctx->blockFunction(ctx, blocks, count); });
}

extern "C" void SHA2Final(SHA2Context* ctx, uint8_t* digest) {
    if (ctx->blockFunction == nullptr) return;
    const uint32_t blockSize = ctx->blockSize;
    // The 64-byte form ends in an 8-byte length, the 128-byte form in a 16-byte one.
    const uint32_t lengthField = blockSize == 64 ? 8 : 16;
    uint32_t used = ctx->waiting;
    ctx->buffer[used++] = 0x80;
    // Decides between one and two final blocks. For 128-byte blocks, 111 waiting bytes leave
    // exactly 16 after the 0x80 byte and fit; 112 leave 15, so this block is zero-filled and run,
    // and the length goes into another.
    if (blockSize - used < lengthField) {
        memset(ctx->buffer + used, 0, blockSize - used);
        ctx->blockFunction(ctx, ctx->buffer, 1);
        used = 0;
    }
    // The upper half of SHA-384/512's 128-bit length field stays zero.
    memset(ctx->buffer + used, 0, blockSize - 8 - used);
    // High word first, since the length is stored big-endian in the last 8 bytes of the block.
    storeBe32(ctx->buffer + blockSize - 8, ctx->bitCountHigh);
    storeBe32(ctx->buffer + blockSize - 4, ctx->bitCountLow);
    ctx->blockFunction(ctx, ctx->buffer, 1);

    // Words of the state that make up the digest, counted in the state's own word size: 7 * 4 = 28
    // bytes for SHA-224, 6 * 8 = 48 for SHA-384.
    const int words = ctx->digestBits == 224   ? 7
                      : ctx->digestBits == 256 ? 8
                      : ctx->digestBits == 384 ? 6
                                               : 8;
    for (int i = 0; i < words; ++i) {
        if (blockSize == 64)
            storeBe32(digest + 4 * i, ctx->state.w32[i]);
        else
            storeBe64(digest + 8 * i, ctx->state.w64[i]);
    }
    // Clears what depends on the message once the digest is out. The digest length, block size and
    // block function stay set, but the state is now zero rather than an initial value.
    explicit_bzero(&ctx->bitCountLow, sizeof ctx->bitCountLow);
    explicit_bzero(&ctx->bitCountHigh, sizeof ctx->bitCountHigh);
    explicit_bzero(&ctx->waiting, sizeof ctx->waiting);
    explicit_bzero(&ctx->state, sizeof ctx->state);
    explicit_bzero(ctx->buffer, sizeof ctx->buffer);
}

// Takes bytes where SHA2Init takes bits, so an accepted length must be multiplied by 8 before it
// is passed there.
extern "C" int SHA2IsValidChecksumLength(uint32_t bytes) {
    return bytes == SHA224_DIGEST_BYTES || bytes == SHA256_DIGEST_BYTES ||
           bytes == SHA384_DIGEST_BYTES || bytes == SHA512_DIGEST_BYTES;
}
