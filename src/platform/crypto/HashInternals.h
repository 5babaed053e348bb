// Helpers shared by the digest implementations: byte order, the block
// buffering every Merkle-Damgard digest does the same way, and the block
// functions the dispatch chooses between.
#ifndef ZELMOR_PLATFORM_CRYPTO_HASHINTERNALS_H
#define ZELMOR_PLATFORM_CRYPTO_HASHINTERNALS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zelmor::crypto {

inline uint32_t loadBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline uint64_t loadBe64(const uint8_t* p) {
    return (uint64_t(loadBe32(p)) << 32) | loadBe32(p + 4);
}

inline uint32_t loadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void storeBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline void storeBe64(uint8_t* p, uint64_t v) {
    storeBe32(p, uint32_t(v >> 32));
    storeBe32(p + 4, uint32_t(v));
}

inline void storeLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Adds `length` bytes to a 64-bit bit count kept as two 32-bit words.
inline void addBitCount(uint32_t& low, uint32_t& high, uint32_t length) {
    const uint32_t added = low + (length << 3);
    if (added < low) ++high;
    high += length >> 29;
    low = added;
}

// Feeds `length` bytes through a block buffer of `blockSize` bytes holding
// `waiting` bytes: the buffer is topped up and run first, then whole blocks
// are run straight from the caller's data, and the rest waits in the buffer.
template <typename RunBlocks>
void feedBlocks(uint8_t* buffer, uint32_t& waiting, uint32_t blockSize, const uint8_t* data,
                uint32_t length, RunBlocks runBlocks) {
    if (length == 0) return;
    if (waiting != 0) {
        const uint32_t take = length < blockSize - waiting ? length : blockSize - waiting;
        std::memcpy(buffer + waiting, data, take);
        waiting += take;
        data += take;
        length -= take;
        if (waiting < blockSize) return;
        runBlocks(buffer, std::size_t{1});
        waiting = 0;
    }
    const uint32_t whole = length / blockSize;
    if (whole != 0) {
        runBlocks(data, std::size_t{whole});
        data += std::size_t{whole} * blockSize;
        length -= whole * blockSize;
    }
    if (length != 0) {
        std::memcpy(buffer, data, length);
        waiting = length;
    }
}

// Block functions. The hardware forms exist only on x86-64 and must be called
// only when shaHardwareChosen() or crc32HardwareChosen() says so.
void sha256BlocksPortable(uint32_t state[8], const uint8_t* blocks, std::size_t count);
void sha512BlocksPortable(uint64_t state[8], const uint8_t* blocks, std::size_t count);
void sha1BlocksPortable(uint32_t state[5], const uint8_t* blocks, std::size_t count, bool sha0);
void md5BlocksPortable(uint32_t state[4], const uint8_t* blocks, std::size_t count);
#if defined(__x86_64__)
void sha256BlocksHardware(uint32_t state[8], const uint8_t* blocks, std::size_t count);
void sha1BlocksHardware(uint32_t state[5], const uint8_t* blocks, std::size_t count);
// Folds whole 16-byte units of `data` (at least 64 bytes) with carry-less
// multiplication, starting from register `reg`. Writes 16 bytes to `rest`
// whose CRC from a zero register, continued over the unconsumed tail, is the
// CRC of the whole; returns the number of bytes consumed.
std::size_t crc32FoldHardware(uint32_t reg, const uint8_t* data, std::size_t length,
                              uint8_t rest[16]);
#endif
bool shaHardwareChosen();
bool crc32HardwareChosen();

}  // namespace zelmor::crypto

#endif
