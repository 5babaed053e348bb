// The digests against OpenSSL at every length around the block boundaries,
// fed whole, byte by byte and in uneven pieces, on both the SHA-instruction
// path and the portable path.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/crypto/HashAccel.h"
#include "platform/crypto/Md5.h"
#include "platform/crypto/Sha1.h"
#include "platform/crypto/Sha2.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Feeding modes: 0 whole, 1 byte by byte, 2 a cycle of sizes that straddle
// the buffer's edges.
constexpr int kModes = 3;

// Hands the message to update in the pieces that mode selects, so one digest wrapper can be driven
// through different buffering paths. The concatenated pieces equal data in each mode, hence the
// digest must not depend on mode. For an empty message mode 0 still makes one call of length 0,
// with a pointer that may be null, while modes 1 and 2 make no call, so Final directly follows
// Init.
template <typename Update>
void feed(const Bytes& data, int mode, Update update) {
    if (mode == 0) {
        update(data.data(), uint32_t(data.size()));
        return;
    }
    // From a fresh context the running totals are 1, 64, 128, 193, 200, 328, 331 and 460. A
    // 64-byte buffer is thus filled exactly by the second piece, bypassed by the third, overrun by
    // one byte by the fourth, and later met half full by pieces longer than a block. The closing 0
    // checks that an empty update in mid-message changes nothing.
    static constexpr uint32_t kCycle[] = {1, 63, 64, 65, 7, 128, 3, 129, 0};
    size_t at = 0;
    // Progress is driven by at, not by step: the zero entry moves step on without consuming a
    // byte, and the next entry resumes. The last piece is cut to what is left, so the cycle need
    // not divide the length.
    for (size_t step = 0; at < data.size(); ++step) {
        const uint32_t want = mode == 1 ? 1 : kCycle[step % std::size(kCycle)];
        const uint32_t take = uint32_t(std::min<size_t>(want, data.size() - at));
        update(data.data() + at, take);
        at += take;
    }
}

// Runs one complete Init, Update, Final sequence on a fresh context. The wrappers return a value,
// so they use EXPECT; the ASSERT macros return from the function without one and compile only
// where it returns void.
Bytes sha2(int bits, const Bytes& data, int mode) {
    SHA2Context ctx;
    EXPECT_EQ(SHA2Init(&ctx, bits), 1);
    feed(data, mode, [&](const uint8_t* p, uint32_t n) { SHA2Update(&ctx, p, n); });
    // Final gets room for the largest digest, 64 bytes, and the result is then cut to the size
    // asked for, for example 224 / 8 = 28 bytes.
    Bytes out(64);
    SHA2Final(&ctx, out.data());
    out.resize(size_t(bits / 8));
    return out;
}

Bytes sha1(const Bytes& data, int mode) {
    SHA1Context ctx;
    SHA1Init(&ctx);
    feed(data, mode, [&](const uint8_t* p, uint32_t n) { SHA1Update(&ctx, p, n); });
    Bytes out(SHA1_DIGEST_BYTES);
    SHA1Final(&ctx, out.data());
    return out;
}

// SHA-0 shares SHA1Context and the digest size with SHA-1, but has its own three calls; a context
// started by one family has to be continued and finished by the same family.
Bytes sha0(const Bytes& data, int mode) {
    SHA1Context ctx;
    SHA0Init(&ctx);
    feed(data, mode, [&](const uint8_t* p, uint32_t n) { SHA0Update(&ctx, p, n); });
    Bytes out(SHA1_DIGEST_BYTES);
    SHA0Final(&ctx, out.data());
    return out;
}

Bytes md5(const Bytes& data, int mode) {
    S_MD5Context ctx;
    S_MD5Init(&ctx);
    feed(data, mode, [&](const uint8_t* p, uint32_t n) { S_MD5Update(&ctx, p, n); });
    Bytes out(MD5_DIGEST_BYTES);
    // The output comes first here and the context second, the reverse of the SHA calls above.
    S_MD5Final(out.data(), &ctx);
    return out;
}

// Computes the expected digest in one OpenSSL call. The buffer is sized for the longest digest
// OpenSSL can return and trimmed to the reported size, so a wrong length in our digest shows up as
// a mismatch too.
Bytes reference(const EVP_MD* md, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr), 1);
    out.resize(size);
    return out;
}

// Fills the message from a linear congruential generator that starts at a fixed value, so a length
// gives the same bytes in each run and a shorter message is a prefix of a longer one. The
// arithmetic wraps modulo 2^32 by design.
Bytes pattern(size_t length) {
    Bytes data(length);
    uint32_t x = 0x12345678u;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat with very short
        // periods; the lowest bit merely alternates.
        b = uint8_t(x >> 24);
    }
    return data;
}

Bytes fromText(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Digests are compared as text so that a failure prints a readable value that can be set beside
// published ones.
std::string hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

// Every length on either side of the 64- and 128-byte block edges and of the
// point where the length field no longer fits, plus runs of many blocks.
const size_t kLengths[] = {0,   1,   3,   55,  56,  57,  63,  64,  65,  111, 112, 113,  119,
                           120, 127, 128, 129, 183, 184, 191, 192, 255, 256, 257, 1000, 65536 + 17};

// Pairs one of our digests, called with the message and a feeding mode, with the OpenSSL function
// that returns the matching algorithm.
struct Algorithm {
    const char* name;
    std::function<Bytes(const Bytes&, int)> ours;
    std::function<const EVP_MD*()> theirs;
};

const std::vector<Algorithm>& algorithms() {
    // The list is built at the first call, not during static initialisation. The lambdas fix the
    // bit count for sha2; sha1 and md5 already have the required signature.
    static const std::vector<Algorithm> all = {
        {"SHA-224", [](const Bytes& d, int m) { return sha2(224, d, m); }, EVP_sha224},
        {"SHA-256", [](const Bytes& d, int m) { return sha2(256, d, m); }, EVP_sha256},
        {"SHA-384", [](const Bytes& d, int m) { return sha2(384, d, m); }, EVP_sha384},
        {"SHA-512", [](const Bytes& d, int m) { return sha2(512, d, m); }, EVP_sha512},
        {"SHA-1", sha1, EVP_sha1},
        {"MD5", md5, EVP_md5},
    };
    return all;
}

// true: the portable code is forced; false: the SHA instructions.
class ShaPath : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so a processor without the
        // instructions reports a skip instead of passing on the portable code under the name
        // Hardware.
        if (!GetParam() && !SHAHardwareAvailable())
            GTEST_SKIP() << "this processor has no SHA instructions";
        HashForcePortable(GetParam() ? 1 : 0);
        // Confirms that the switch took effect; otherwise both parameters could exercise the same
        // path unnoticed.
        ASSERT_EQ(SHAHardwareInUse(), GetParam() ? 0 : 1);
    }
    // The switch belongs to no context, so it would outlast this test and change the path used by
    // the tests that follow. It is put back even when SetUp skipped.
    void TearDown() override { HashForcePortable(0); }
};

// The lengths follow from the padding. With 64-byte blocks one marker byte and an 8-byte length
// must fit: 55 + 1 + 8 = 64 does, 56 needs another block. With 128-byte blocks the length takes 16
// bytes: 111 + 1 + 16 = 128 fits, 112 does not. 119 and 183 are 55 past one and two 64-byte
// blocks.
TEST_P(ShaPath, EveryDigestMatchesOpenSslAtBlockEdgesInEveryFeedingMode) {
    for (const auto& algorithm : algorithms()) {
        for (size_t length : kLengths) {
            const Bytes data = pattern(length);
            const Bytes expected = reference(algorithm.theirs(), data);
            for (int mode = 0; mode < kModes; ++mode) {
                // Leaves out only the 65553-byte message, where single-byte calls would cost time
                // and reach no new buffer state.
                if (mode == 1 && length > 1000) continue;
                SCOPED_TRACE(std::string(algorithm.name) + " length " + std::to_string(length) +
                             " mode " + std::to_string(mode));
                EXPECT_EQ(hex(algorithm.ours(data, mode)), hex(expected));
            }
        }
    }
}

// Ties SHA-256 to a fixed value, independent of the OpenSSL comparison, with the message in one
// piece and in three.
TEST_P(ShaPath, Sha256OfAbcIsTheStandardValue) {
    EXPECT_EQ(hex(sha2(256, fromText("abc"), 0)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(sha2(256, fromText("abc"), 1)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

INSTANTIATE_TEST_SUITE_P(Paths, ShaPath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Hardware"; });

// OpenSSL has no SHA-0; its standard's published values stand in.
TEST(Sha0, MatchesThePublishedValues) {
    struct Row {
        Bytes message;
        const char* digest;
    } rows[] = {
        {fromText("abc"), "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
        {fromText("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "d2516ee1acfa5baf33dfc1c471e438449ef134c8"},
        {Bytes(1000000, 'a'), "3232affa48628a26653b5aaa44541fd90d690603"},
    };
    // The messages are 3, 56 and 1000000 bytes long. 56 is the first length whose padding spills
    // into a second block, and the last one runs through 15625 full blocks.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message.size());
        for (int mode = 0; mode < kModes; ++mode)
            EXPECT_EQ(hex(sha0(row.message, mode)), row.digest);
    }
    // SHA-1 differs from SHA-0 by a one-bit rotation in the message schedule, so equal digests
    // would mean that both names run the same schedule.
    EXPECT_NE(hex(sha0(fromText("abc"), 0)), hex(sha1(fromText("abc"), 0)));
}

// With no reference at these lengths, the digest of the message fed whole stands as the expected
// value. This proves the buffering consistent, while the published values prove the algorithm.
TEST(Sha0, FeedingModesAgreeAtBlockEdges) {
    for (size_t length : kLengths) {
        SCOPED_TRACE(length);
        const Bytes data = pattern(length);
        const Bytes whole = sha0(data, 0);
        EXPECT_EQ(sha0(data, 1), whole);
        EXPECT_EQ(sha0(data, 2), whole);
    }
}

// Init returns 0 but still records the size it was given. Update and Final must then recognise the
// refused context and do nothing, so a caller that ignores the result gets an untouched output
// buffer.
TEST(Sha2, UnknownSizeIsRefusedAndDigestsNothing) {
    for (int bits : {0, 160, 255, 1024, -256}) {
        SCOPED_TRACE(bits);
        SHA2Context ctx;
        EXPECT_EQ(SHA2Init(&ctx, bits), 0);
        EXPECT_EQ(ctx.digestBits, bits);
        SHA2Update(&ctx, "abc", 3);
        uint8_t digest[64];
        // The fill makes any write by Final visible; a zero fill would miss a Final that stored
        // zeros.
        std::memset(digest, 0xA5, sizeof digest);
        SHA2Final(&ctx, digest);
        EXPECT_TRUE(
            std::all_of(std::begin(digest), std::end(digest), [](uint8_t b) { return b == 0xA5; }));
    }
}

TEST(Sha2, ValidChecksumLengthsAreTheFourDigestSizes) {
    // The argument counts bytes, not bits. The sweep runs past 128, and comparing with a bool
    // demands exactly 0 or 1 as the result.
    for (uint32_t bytes = 0; bytes <= 130; ++bytes)
        EXPECT_EQ(SHA2IsValidChecksumLength(bytes),
                  bytes == 28 || bytes == 32 || bytes == 48 || bytes == 64)
            << bytes;
}

TEST(Sha2, FinalWipesCountsStateAndBuffer) {
    for (int bits : {256, 512}) {
        SHA2Context ctx;
        SHA2Init(&ctx, bits);
        // 100 bytes leave something to wipe in both cases: SHA-256 has hashed one block and holds
        // 36 bytes, while SHA-512 holds all 100 in its 128-byte buffer.
        const Bytes data = pattern(100);
        SHA2Update(&ctx, data.data(), uint32_t(data.size()));
        uint8_t digest[64];
        SHA2Final(&ctx, digest);
        EXPECT_EQ(ctx.bitCountLow, 0u);
        EXPECT_EQ(ctx.bitCountHigh, 0u);
        EXPECT_EQ(ctx.waiting, 0u);
        const auto* state = reinterpret_cast<const uint8_t*>(&ctx.state);
        EXPECT_TRUE(std::all_of(state, state + sizeof ctx.state, [](uint8_t b) { return b == 0; }));
        EXPECT_TRUE(std::all_of(std::begin(ctx.buffer), std::end(ctx.buffer),
                                [](uint8_t b) { return b == 0; }));
    }
}

TEST(Sha1, FinalWipesTheWholeContext) {
    for (bool zero : {false, true}) {
        SHA1Context ctx;
        zero ? SHA0Init(&ctx) : SHA1Init(&ctx);
        zero ? SHA0Update(&ctx, "secret text", 11) : SHA1Update(&ctx, "secret text", 11);
        uint8_t digest[20];
        zero ? SHA0Final(&ctx, digest) : SHA1Final(&ctx, digest);
        // The context is read as raw bytes, so every byte of it has to be zero, not merely the
        // named fields.
        const auto* raw = reinterpret_cast<const uint8_t*>(&ctx);
        EXPECT_TRUE(std::all_of(raw, raw + sizeof ctx, [](uint8_t b) { return b == 0; }));
    }
}

// Past 2^29 bytes the bit count needs its high word, from one call's length
// alone as well as from the low word's carry. Zero pages keep the 512 MiB cheap.
TEST(Sha2, BitCountCarriesIntoTheHighWord) {
    // That is 536870917 bytes, or 4294967336 bits, which is 2^32 + 40: the high word must be 1 and
    // the low word 40. The size still fits the 32-bit length of a single Update.
    constexpr size_t kBig = (size_t{1} << 29) + 5;
    void* zeros = mmap(nullptr, kBig, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    const auto* p = static_cast<const uint8_t*>(zeros);
    uint8_t expected[32];
    ASSERT_EQ(EVP_Digest(p, kBig, expected, nullptr, EVP_sha256(), nullptr), 1);

    SHA2Context one;
    SHA2Init(&one, 256);
    SHA2Update(&one, p, uint32_t(kBig));
    EXPECT_EQ(one.bitCountHigh, 1u);
    uint8_t digest[32];
    SHA2Final(&one, digest);
    EXPECT_EQ(0, std::memcmp(digest, expected, 32));

    SHA2Context pieces;
    SHA2Init(&pieces, 256);
    constexpr uint32_t kPiece = 1u << 24;
    size_t at = 0;
    // Each piece adds 2^27 bits, so the low word wraps on the 32nd. The loop stops after that
    // piece, with 5 bytes left for the final call, and the digest shows whether the carry was
    // kept.
    for (; kBig - at > kPiece; at += kPiece) SHA2Update(&pieces, p + at, kPiece);
    SHA2Update(&pieces, p + at, uint32_t(kBig - at));
    SHA2Final(&pieces, digest);
    EXPECT_EQ(0, std::memcmp(digest, expected, 32));
    munmap(zeros, kBig);
}

// Moves one context from SHA-256 to SHA-384, which has a different block size and word width. Init
// alone must clear whatever the first digest left behind.
TEST(Sha2, ContextIsReusableAfterInit) {
    SHA2Context ctx;
    SHA2Init(&ctx, 256);
    SHA2Update(&ctx, "first message", 13);
    uint8_t first[32];
    SHA2Final(&ctx, first);
    SHA2Init(&ctx, 384);
    SHA2Update(&ctx, "abc", 3);
    Bytes second(48);
    SHA2Final(&ctx, second.data());
    EXPECT_EQ(second, reference(EVP_sha384(), fromText("abc")));
}

}  // namespace
