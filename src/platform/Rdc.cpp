// The RDC block compressor and its decompressor.
#include "platform/Rdc.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kMinCompressible = 19;  // shorter blocks are always stored
constexpr int kItemsPerGroup = 16;
// A group reserved with fewer than this many bytes left before the input
// length is given up on: the block is stored. 16 items of at most 3 bytes
// each never take more, so the compressor never writes past `length` bytes.
constexpr int kStoreMargin = 48;

constexpr int kMinRun = 3;
constexpr int kMaxShortRun = 18;
constexpr int kMinLongRun = 19;
constexpr int kMaxRun = 4114;

constexpr int kMinMatch = 3;
constexpr int kMinLongMatch = 16;
constexpr int kMaxMatch = 271;
constexpr int kMinOffset = 3;
constexpr int kMaxOffset = 4098;

constexpr int kHashSlots = 4096;
// A slot no position was stored in proposes no match at all.
constexpr int kEmptySlot = -1;

enum Command { kShortRun = 0, kLongRun = 1, kLongMatch = 2 };

unsigned hash3(const U8* p) {
    return ((unsigned(p[2]) << 4) | (p[0] >> 4)) ^ (((unsigned(p[0]) << 8) & 0xFFF) | p[1]);
}

void putControl(U8* at, unsigned control) {
    at[0] = U8(control);
    at[1] = U8(control >> 8);
}

int store(const U8* src, int length, U8* dst) {
    if (length) std::memmove(dst, src, size_t(length));
    return -length;
}

// Writes one coded item for a run or a match; the number of bytes written.
int putRun(U8* out, int count, U8 value) {
    if (count <= kMaxShortRun) {
        out[0] = U8((kShortRun << 4) | (count - kMinRun));
        out[1] = value;
        return 2;
    }
    int n = count - kMinLongRun;
    out[0] = U8((kLongRun << 4) | (n & 0xF));
    out[1] = U8(n >> 4);
    out[2] = value;
    return 3;
}

int putMatch(U8* out, int count, int distance) {
    int offset = distance - kMinOffset;
    if (count < kMinLongMatch) {
        out[0] = U8((count << 4) | (offset & 0xF));
        out[1] = U8(offset >> 4);
        return 2;
    }
    out[0] = U8((kLongMatch << 4) | (offset & 0xF));
    out[1] = U8(offset >> 4);
    out[2] = U8(count - kMinLongMatch);
    return 3;
}

}  // namespace

extern "C" int rdc_compress(const U8* src, U32 length, U8* dst) {
    if (length > U32(RDC_MAX_BLOCK)) return RDC_TOO_LONG;
    const int len = int(length);
    if (len < kMinCompressible) return store(src, len, dst);

    int table[kHashSlots];
    std::fill(table, table + kHashSlots, kEmptySlot);

    int in = 0;
    int controlAt = 0;
    int out = 2;
    unsigned control = 0;
    int items = 0;
    while (in < len) {
        if (items == kItemsPerGroup) {
            putControl(dst + controlAt, control);
            controlAt = out;
            out += 2;
            control = 0;
            items = 0;
            if (len - out <= kStoreMargin) return store(src, len, dst);
        }
        ++items;
        control <<= 1;

        const U8 value = src[in];
        const int runLimit = std::min(kMaxRun, len - in);
        int run = 1;
        while (run < runLimit && src[in + run] == value) ++run;
        if (run >= kMinRun) {
            out += putRun(dst + out, run, value);
            in += run;
            control |= 1;
            continue;
        }

        if (len - in >= kMinMatch) {
            unsigned h = hash3(src + in);
            int candidate = table[h];
            table[h] = in;
            if (candidate != kEmptySlot && in - candidate <= kMaxOffset) {
                // A match stops at the current position as well as at the end
                // of the input: the compressor never emits a match that
                // overlaps the bytes it produces.
                const int limit = std::min({kMaxMatch, len - in, in - candidate});
                int match = 0;
                while (match < limit && src[candidate + match] == src[in + match]) ++match;
                if (match >= kMinMatch) {
                    out += putMatch(dst + out, match, in - candidate);
                    in += match;
                    control |= 1;
                    continue;
                }
            }
        }

        dst[out++] = value;
        ++in;
    }
    putControl(dst + controlAt, control << (kItemsPerGroup - items));
    return out;
}

extern "C" int rdc_decompress(const U8* src, int code, U8* dst, int capacity) {
    if (capacity < 0 || code < -RDC_MAX_BLOCK || code > RDC_MAX_BLOCK) return -1;
    if ((code != 0 && !src) || (!dst && capacity > 0)) return -1;
    if (code < 0) {
        if (-code > capacity) return -1;
        std::memmove(dst, src, size_t(-code));
        return -code;
    }

    const U8* in = src;
    const U8* const end = src + code;
    int out = 0;
    while (in < end) {
        if (end - in < 2) return -1;
        unsigned control = unsigned(in[0]) | (unsigned(in[1]) << 8);
        in += 2;
        for (int i = 0; i < kItemsPerGroup && in < end; ++i, control <<= 1) {
            if (!(control & 0x8000)) {
                if (out >= capacity) return -1;
                dst[out++] = *in++;
                continue;
            }
            const int command = in[0] >> 4;
            const int count = in[0] & 0xF;
            const int size = command == kLongRun || command == kLongMatch ? 3 : 2;
            if (end - in < size) return -1;
            const int high = int(in[1]) << 4 | count;
            if (command == kShortRun || command == kLongRun) {
                int n = command == kShortRun ? count + kMinRun : high + kMinLongRun;
                U8 value = command == kShortRun ? in[1] : in[2];
                if (n > capacity - out) return -1;
                std::memset(dst + out, value, size_t(n));
                out += n;
            } else {
                int distance = high + kMinOffset;
                int n = command == kLongMatch ? in[2] + kMinLongMatch : command;
                if (distance > out || n > capacity - out) return -1;
                // One byte at a time: a match may repeat bytes it is producing.
                for (int k = 0; k < n; ++k, ++out) dst[out] = dst[out - distance];
            }
            in += size;
        }
    }
    return out;
}
