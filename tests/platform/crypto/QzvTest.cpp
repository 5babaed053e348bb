// The qzv cipher and qzvmac checksum. The known-answer vectors below were
// produced once with the frozen tables; stored credentials and catalogue
// checksums depend on them, so any change here is a change of format.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/crypto/Qzv.h"
#include "platform/crypto/QzvTables.h"

namespace {

using Block = std::array<uint8_t, 8>;

const Block kZeroKey = {0, 0, 0, 0, 0, 0, 0, 0};
const Block kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
// Serves as a key and, in the known answers, as the all-ones plaintext.
const Block kOnesKey = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Reads the first 16 hex digits, two per byte in order, so text starting with 1bb1 gives 0x1b,
// 0xb1. Shorter text or a pair that does not begin with a hex digit makes stoul throw, which fails
// the test; anything after the 16 digits is ignored.
Block fromHex(const std::string& text) {
    Block b{};
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    return b;
}

// Runs a single block through a fresh context, so neither a chain nor an earlier key can influence
// the result. The cipher works in place on ctx.block, hence the copies in and out. The direction
// is passed on unchecked, which lets a test try values other than the two named ones.
Block crypt(const Block& key, const Block& in, int direction) {
    qzv_context ctx;
    qzv_init(&ctx, key.data());
    std::memcpy(ctx.block, in.data(), 8);
    qzv_crypt(&ctx, direction);
    Block out;
    std::memcpy(out.data(), ctx.block, 8);
    return out;
}

// Recomputes the tables from the procedure written in QzvTables.h.
class TableStream {
  public:
    // The label selects the stream: equal labels replay the same draws, different ones give
    // unrelated sequences.
    explicit TableStream(std::string label) : label_(std::move(label)) {}
    // Returns the next two stream bytes, high byte first, reduced modulo m; bytes 0x01 0x02 give
    // 258, and 258 % 256 is 2. The stream is the SHA-256 of the label followed by a four-byte
    // big-endian counter, one digest per counter value, so each digest yields 16 draws. Byte
    // order, counter width and the plain modulo all shape the tables and have to stay as they are.
    unsigned draw(unsigned m) {
        if (pending_.size() - at_ < 2) {
            std::vector<uint8_t> input(label_.begin(), label_.end());
            for (int shift = 24; shift >= 0; shift -= 8)
                input.push_back(uint8_t(counter_ >> shift));
            ++counter_;
            uint8_t digest[32];
            EVP_Digest(input.data(), input.size(), digest, nullptr, EVP_sha256(), nullptr);
            // Used bytes are dropped before the new digest is appended, so at_ can restart at 0
            // and the buffer does not grow with the number of draws.
            pending_.erase(pending_.begin(), pending_.begin() + long(at_));
            at_ = 0;
            pending_.insert(pending_.end(), digest, digest + 32);
        }
        const unsigned v = (unsigned(pending_[at_]) << 8) | pending_[at_ + 1];
        at_ += 2;
        return v % m;
    }
    // A Fisher-Yates shuffle from the top down: position i changes places with one of 0 to i, so
    // the result is a permutation of 0 to n - 1. It makes n - 1 draws, 255 for an S-box. n must be
    // at least 1, because n - 1 is unsigned.
    std::vector<unsigned> shuffle(unsigned n) {
        std::vector<unsigned> t(n);
        for (unsigned i = 0; i < n; ++i) t[i] = i;
        for (unsigned i = n - 1; i >= 1; --i) std::swap(t[i], t[draw(i + 1)]);
        return t;
    }

  private:
    std::string label_;
    // Number of the next digest; it goes into the hash input and rises by one per refill.
    uint32_t counter_ = 0;
    std::vector<uint8_t> pending_;
    // Index of the first unused byte in pending_. It never passes the end, so the subtraction in
    // draw cannot wrap.
    size_t at_ = 0;
};

TEST(QzvTables, AreTheOnesTheirDocumentedProcedureGives) {
    using zelmor::crypto::kQzvKeySelection;
    using zelmor::crypto::kQzvSBoxes;
    for (int k = 0; k < 4; ++k) {
        // Each S-box has a stream of its own, labelled qzv S1 to qzv S4, so the boxes do not
        // depend on the order in which they are made.
        TableStream stream("qzv S" + std::to_string(k + 1));
        const auto expected = stream.shuffle(256);
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(kQzvSBoxes[k][i], expected[size_t(i)]) << "S" << k + 1 << "[" << i << "]";
    }
    // All candidate rows come from this one stream. A rejected candidate has used up its seven
    // draws, so restarting the stream or testing the candidates in another order would give
    // different rows.
    TableStream stream("qzv K");
    std::vector<std::vector<unsigned>> rows;
    while (rows.size() < 4) {
        const auto candidate = stream.shuffle(8);
        // A candidate clashes if it has the same value in the same column as an accepted row. The
        // accepted rows therefore pick four different key bytes in each round.
        const bool clash = std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
            for (size_t i = 0; i < 8; ++i)
                if (row[i] == candidate[i]) return true;
            return false;
        });
        if (!clash) rows.push_back(candidate);
    }
    for (int r = 0; r < 4; ++r)
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(kQzvKeySelection[r][i], rows[size_t(r)][size_t(i)])
                << "row " << r << " round " << i;
}

// Crosses three keys with three plaintexts and checks both directions against fixed values. A
// round trip alone would still pass if both directions changed together; these rows would not.
TEST(Qzv, EcbKnownAnswers) {
    const Block plainZero{}, plainCount = {1, 2, 3, 4, 5, 6, 7, 8}, plainOnes = kOnesKey;
    struct Row {
        Block key, plain;
        const char* cipher;
    } rows[] = {
        {kZeroKey, plainZero, "ab8c1957aa148837"}, {kZeroKey, plainCount, "1bb1f3fedbb2c025"},
        {kZeroKey, plainOnes, "4908bcb1a2ea09d5"}, {kKey, plainZero, "6d342502216a8a40"},
        {kKey, plainCount, "45821b7606f5e9c0"},    {kKey, plainOnes, "68052826e1976597"},
        {kOnesKey, plainZero, "b6f7434e5d15f62a"}, {kOnesKey, plainCount, "e298c7508cc7c56b"},
        {kOnesKey, plainOnes, "5473e6a855eb77c8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cipher);
        EXPECT_EQ(crypt(row.key, row.plain, QZV_ENCRYPT), fromHex(row.cipher));
        EXPECT_EQ(crypt(row.key, fromHex(row.cipher), QZV_DECRYPT), row.plain);
    }
}

TEST(Qzv, DecryptUndoesEncryptForRandomKeysAndBlocks) {
    // The fixed seed repeats the same 500 cases in each run, so a failure can be reproduced.
    std::mt19937_64 random(7);
    for (int n = 0; n < 500; ++n) {
        Block key, plain;
        for (auto& b : key) b = uint8_t(random());
        for (auto& b : plain) b = uint8_t(random());
        const Block cipher = crypt(key, plain, QZV_ENCRYPT);
        EXPECT_NE(cipher, plain);
        ASSERT_EQ(crypt(key, cipher, QZV_DECRYPT), plain);
    }
}

// The direction is not a boolean. With these values no round runs and only the closing exchange of
// the two four-byte halves remains, so an unknown direction must not fall through to encryption or
// decryption.
TEST(Qzv, OtherDirectionsOnlyExchangeTheHalves) {
    const Block in = {1, 2, 3, 4, 5, 6, 7, 8};
    const Block swapped = {5, 6, 7, 8, 1, 2, 3, 4};
    for (int direction : {2, -1, 255}) EXPECT_EQ(crypt(kKey, in, direction), swapped) << direction;
}

TEST(Qzv, CbcKnownAnswerAndRoundTrip) {
    const std::string text = "Now is the time for all good men ";
    // The text has 33 characters; the first 32 are taken, which makes exactly four blocks.
    std::vector<uint8_t> data(text.begin(), text.begin() + 32);
    qzv_context enc;
    qzv_init(&enc, kKey.data());
    // Encryption overwrites each block in place. Afterwards the chain must hold the ciphertext
    // just made, since that is what the next block is combined with, and the working block holds
    // it too.
    for (size_t at = 0; at < data.size(); at += 8) {
        qzv_cbcenc(&enc, data.data() + at);
        EXPECT_EQ(0, std::memcmp(enc.chain, data.data() + at, 8));
        EXPECT_EQ(0, std::memcmp(enc.block, data.data() + at, 8));
    }
    const char* expected = "675efb06495f1247442cf60895a5557403fea8213e26f73626ad5854f352776d";
    for (size_t at = 0; at < data.size(); at += 8)
        EXPECT_EQ(Block(*reinterpret_cast<const Block*>(data.data() + at)),
                  fromHex(std::string(expected + 2 * at, 16)))
            << at;

    qzv_context dec;
    qzv_init(&dec, kKey.data());
    for (size_t at = 0; at < data.size(); at += 8) {
        // The ciphertext is copied first because decryption overwrites it, and the chain must end
        // up holding that ciphertext, not the plaintext. The working block is the one that holds
        // the plaintext here.
        const Block cipher = *reinterpret_cast<const Block*>(data.data() + at);
        qzv_cbcdec(&dec, data.data() + at);
        EXPECT_EQ(0, std::memcmp(dec.chain, cipher.data(), 8));
        EXPECT_EQ(0, std::memcmp(dec.block, data.data() + at, 8));
    }
    EXPECT_EQ(std::string(data.begin(), data.end()), text.substr(0, 32));
}

// A null block encrypts nothing and sets the chain to zero, so the context can begin another
// message without a new key schedule. The same plaintext then encrypts as it did right after
// qzv_init; without the restart it would be chained to the first ciphertext.
TEST(Qzv, NullBlockRestartsTheChain) {
    Block first = {9, 8, 7, 6, 5, 4, 3, 2};
    // Keeps the plaintext, as the first call replaces it with ciphertext.
    Block again = first;
    qzv_context ctx;
    qzv_init(&ctx, kKey.data());
    qzv_cbcenc(&ctx, first.data());
    qzv_cbcenc(&ctx, nullptr);
    EXPECT_EQ(Block(*reinterpret_cast<const Block*>(ctx.chain)), Block{});
    qzv_cbcenc(&ctx, again.data());
    EXPECT_EQ(again, first);

    qzv_cbcdec(&ctx, nullptr);
    EXPECT_EQ(Block(*reinterpret_cast<const Block*>(ctx.chain)), Block{});
}

TEST(Qzv, KeyScheduleLeavesBlockAndChainAlone) {
    qzv_context ctx;
    // A recognisable fill shows which parts the call writes. Setting a key must touch only the
    // schedule, so a caller can change keys without losing its block or chain.
    std::memset(&ctx, 0x5C, sizeof ctx);
    qzv_setk(&ctx, kKey.data());
    EXPECT_TRUE(std::all_of(std::begin(ctx.block), std::end(ctx.block),
                            [](uint8_t b) { return b == 0x5C; }));
    EXPECT_TRUE(std::all_of(std::begin(ctx.chain), std::end(ctx.chain),
                            [](uint8_t b) { return b == 0x5C; }));
    for (int r = 0; r < 4; ++r)
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(ctx.schedule[r][i], kKey[zelmor::crypto::kQzvKeySelection[r][i]]);
}

TEST(Qzv, SanitiseLeavesNoKeyMaterial) {
    qzv_context ctx;
    qzv_init(&ctx, kKey.data());
    // One block is encrypted first so that the block and the chain hold data as well as the
    // schedule when the wipe runs.
    Block block = {1, 2, 3, 4, 5, 6, 7, 8};
    qzv_cbcenc(&ctx, block.data());
    qzv_sanitise(&ctx);
    const auto* raw = reinterpret_cast<const uint8_t*>(&ctx);
    EXPECT_TRUE(std::all_of(raw, raw + sizeof ctx, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(qzv_isweak(kZeroKey.data()), 0);
}

// The cipher as its definition reads, one byte at a time, kept beside the word-wide
// implementation to compare against on random input.
namespace reference {

// An eight-round Feistel network over two four-byte halves. Decryption is the same walk with the
// schedule columns taken from 7 down to 0; no inverse S-box is needed, because a round only XORs
// its result into the other half.
void encrypt(const uint8_t schedule[4][8], uint8_t block[8], bool decrypt) {
    const auto& s = zelmor::crypto::kQzvSBoxes;
    uint8_t l[4], r[4];
    std::memcpy(l, block, 4);
    std::memcpy(r, block + 4, 4);
    for (int step = 0; step < 8; ++step) {
        const int i = decrypt ? 7 - step : step;
        // Mind the crossed order: right-half bytes 0, 1, 2 and 3 go through S-boxes 0, 2, 1 and 3,
        // each after an XOR with its own schedule row.
        const uint8_t x1 = s[0][r[0] ^ schedule[0][i]], x3 = s[2][r[1] ^ schedule[1][i]];
        const uint8_t x2 = s[1][r[2] ^ schedule[2][i]], x4 = s[3][r[3] ^ schedule[3][i]];
        // Each output byte joins the high half of one S-box result with the low half of another,
        // so a result reaches two bytes. With x4 = 0xAB and x2 = 0xCD the first byte is 0xAD.
        const uint8_t f[4] = {
            uint8_t((x4 & 0xF0) | (x2 & 0x0F)), uint8_t((x1 & 0xF0) | (x4 & 0x0F)),
            uint8_t((x3 & 0xF0) | (x1 & 0x0F)), uint8_t((x2 & 0xF0) | (x3 & 0x0F))};
        // All of f is computed before this loop changes r. Within it the new right byte is held
        // aside, since l[j] is still needed when r[j] moves over.
        for (int j = 0; j < 4; ++j) {
            const uint8_t right = uint8_t(l[j] ^ f[j]);
            l[j] = r[j];
            r[j] = right;
        }
    }
    // The halves are written back exchanged, which cancels the swap of the last round. That is
    // what lets the same routine with reversed columns undo itself.
    std::memcpy(block, r, 4);
    std::memcpy(block + 4, l, 4);
}

// Position and working block after `data`, from a zero block.
std::pair<size_t, Block> mac(const Block& key, const std::vector<uint8_t>& data) {
    uint8_t schedule[4][8];
    for (int r = 0; r < 4; ++r)
        for (int i = 0; i < 8; ++i) schedule[r][i] = key[zelmor::crypto::kQzvKeySelection[r][i]];
    Block block{};
    size_t position = 0;
    for (uint8_t b : data) {
        block[position] ^= b;
        if (++position == 8) {
            position = 0;
            encrypt(schedule, block.data(), false);
        }
    }
    return {position, block};
}

}  // namespace reference

TEST(Qzv, MatchesTheBytewiseDefinitionOnRandomKeysAndBlocks) {
    std::mt19937_64 random(2026);
    for (int n = 0; n < 2000; ++n) {
        Block key, plain;
        for (auto& b : key) b = uint8_t(random());
        for (auto& b : plain) b = uint8_t(random());
        qzv_context ctx;
        qzv_init(&ctx, key.data());
        for (bool decrypt : {false, true}) {
            Block expected = plain;
            // The reference borrows the schedule that qzv_init built, so a mismatch here points at
            // the rounds and not at the key schedule.
            reference::encrypt(ctx.schedule, expected.data(), decrypt);
            ASSERT_EQ(crypt(key, plain, decrypt ? QZV_DECRYPT : QZV_ENCRYPT), expected) << n;
        }
    }
}

TEST(Qzvmac, MatchesTheBytewiseDefinitionWhateverTheBufferSplits) {
    std::mt19937_64 random(17);
    for (int n = 0; n < 300; ++n) {
        Block key;
        for (auto& b : key) b = uint8_t(random());
        std::vector<uint8_t> data(random() % 5000);
        for (auto& b : data) b = uint8_t(random());
        const auto [position, block] = reference::mac(key, data);

        // Fed in pieces of random sizes, so pieces start and end anywhere in a block.
        qzvmac_context ctx;
        qzvmac_init(&ctx, key.data());
        for (size_t at = 0; at < data.size();) {
            // Pieces are 0 to 39 bytes long. An empty one leaves at where it was and the loop
            // draws again, which also shows that an empty buffer does not disturb the state.
            const size_t piece = std::min<size_t>(data.size() - at, random() % 40);
            qzvmac_buffer(&ctx, data.data() + at, uint32_t(piece));
            at += piece;
        }
        // The state is compared before any finaliser runs, so the pending partial block itself has
        // to agree.
        ASSERT_EQ(ctx.position, position) << n;
        ASSERT_EQ(Block(*reinterpret_cast<const Block*>(ctx.cipher.block)), block) << n;
    }
}

// The bytes run 3, 10, 17, 24 and so on modulo 256. The known answers depend on this formula.
std::vector<uint8_t> macInput(size_t length) {
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; ++i) data[i] = uint8_t(i * 7 + 3);
    return data;
}

// The rows show how the finalisers differ. For 7 bytes mac64 is 0x002d261f18110a03, the input
// itself read little-endian, so the 64-bit finaliser does not encrypt a partial block. For 8 bytes
// mac32 is the upper half of mac64. For 9 bytes the lowest byte of mac64 goes from 0x4d to 0x76,
// which is 0x4d XOR 0x3b, the ninth input byte, whereas mac32 changes entirely because it encrypts
// first.
TEST(Qzvmac, KnownAnswersOfTheThreeFinalisers) {
    struct Row {
        size_t length;
        uint32_t mac32;
        uint64_t mac64, mac2;
    } rows[] = {
        {0, 0x00000000u, 0x0000000000000000ULL, 0x9e6039a77b2ee6cbULL},
        {1, 0xcdc57ebau, 0x0000000000000003ULL, 0xf637e029b5216d00ULL},
        {7, 0x1b1559ebu, 0x002d261f18110a03ULL, 0xd9a6e0e5799382caULL},
        {8, 0xd707bc13u, 0xd707bc1388187d4dULL, 0x10a3e568f0a234f4ULL},
        {9, 0xa54bcca2u, 0xd707bc1388187d76ULL, 0x76eb25a6ab351f29ULL},
        {15, 0xae1d1f3eu, 0xd762e244d8513f76ULL, 0x8d1175229b2e9a96ULL},
        {16, 0xc7c9ba28u, 0xc7c9ba28ce658d4eULL, 0xbca79261c3064253ULL},
        {17, 0xc8f5adf7u, 0xc7c9ba28ce658d3dULL, 0xf5962eb66bad7f85ULL},
        {64, 0x55950756u, 0x55950756b9580dc2ULL, 0x2155a56ab1bbbc27ULL},
        {100, 0xb8051e06u, 0xb96064cf058335daULL, 0x05ccdcbdb66bd9f9ULL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        const auto data = macInput(row.length);
        qzvmac_context whole;
        qzvmac_init(&whole, kKey.data());
        qzvmac_buffer(&whole, data.data(), uint32_t(data.size()));
        qzvmac_context bytewise;
        qzvmac_init(&bytewise, kKey.data());
        for (uint8_t b : data) qzvmac_byte(&bytewise, b);
        // Feeding by buffer and by byte must leave identical contexts, not merely equal checksums.
        ASSERT_EQ(0, std::memcmp(&whole, &bytewise, sizeof whole));

        // Each finaliser gets its own copy, as finishing may alter the context.
        qzvmac_context a = whole, b = whole, c = whole;
        uint64_t mac64 = 0, mac2 = 0;
        EXPECT_EQ(qzvmac_finalise32(&a), row.mac32);
        qzvmac_finalise64(&b, &mac64);
        EXPECT_EQ(mac64, row.mac64);
        qzvmac_finalise2(&c, &mac2);
        EXPECT_EQ(mac2, row.mac2);
    }
}

// Block bytes 4..7 as a little-endian value, as the 32-bit finaliser reads them.
uint32_t upperHalf(const Block& b) {
    return uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
}

TEST(Qzvmac, EncryptsOncePerFullBlockAndOnceMoreForAPartialOne) {
    const auto data = macInput(9);
    Block first;
    std::memcpy(first.data(), data.data(), 8);
    const Block once = crypt(kKey, first, QZV_ENCRYPT);
    Block second = once;
    // The ninth byte lands on byte 0 of the block already encrypted, and the finaliser then
    // encrypts that mixture.
    second[0] ^= data[8];
    const Block twice = crypt(kKey, second, QZV_ENCRYPT);

    qzvmac_context eight;
    qzvmac_init(&eight, kKey.data());
    qzvmac_buffer(&eight, data.data(), 8);
    EXPECT_EQ(eight.position, 0);
    // A full block was encrypted when its last byte arrived, so finishing at position 0 must not
    // encrypt again.
    EXPECT_EQ(qzvmac_finalise32(&eight), upperHalf(once));

    qzvmac_context nine;
    qzvmac_init(&nine, kKey.data());
    qzvmac_buffer(&nine, data.data(), 9);
    EXPECT_EQ(nine.position, 1);
    EXPECT_EQ(qzvmac_finalise32(&nine), upperHalf(twice));
}

// The fill imitates a reused context. A result of 0 with no input shows that the block was cleared
// and that an empty message is not encrypted.
TEST(Qzvmac, InitStartsFromAZeroBlockWhateverWasThere) {
    qzvmac_context ctx;
    std::memset(&ctx, 0xEE, sizeof ctx);
    qzvmac_init(&ctx, kKey.data());
    EXPECT_EQ(ctx.position, 0);
    EXPECT_EQ(qzvmac_finalise32(&ctx), 0u);
}

}  // namespace
