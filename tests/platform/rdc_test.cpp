#include "platform/Rdc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<U8>;

Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes noise(size_t n, uint32_t seed) {
    Bytes b(n);
    for (auto& x : b) {
        seed = seed * 1664525u + 1013904223u;
        x = U8(seed >> 24);
    }
    return b;
}

// Compresses into a buffer of exactly the input's size, as callers must give,
// so that the sanitizer sees any write beyond it.
int compress(const Bytes& in, Bytes* out) {
    out->assign(in.size(), 0);
    int code = rdc_compress(in.data(), U32(in.size()), out->data());
    if (code >= 0) out->resize(size_t(code));
    return code;
}

Bytes expand(const Bytes& packed, int code, int capacity) {
    Bytes out(static_cast<size_t>(capacity), 0);
    int n = rdc_decompress(packed.data(), code, out.data(), capacity);
    if (n < 0) return Bytes{0xDE, 0xAD};
    out.resize(size_t(n));
    return out;
}

TEST(Rdc, ShortInputsAreStoredAndRestored) {
    for (size_t n : {size_t(0), size_t(1), size_t(18)}) {
        Bytes in(n, 'x');  // even a run too short to be worth a block
        Bytes out;
        int code = compress(in, &out);
        EXPECT_EQ(code, -int(n));
        EXPECT_EQ(out, in);
        EXPECT_EQ(expand(out, code, int(n)), in);
    }
}

// Exact encodings: each case shows one item kind as the compressor writes it.
struct Encoding {
    const char* name;
    Bytes input;
    Bytes packed;
};

std::string times(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

TEST(Rdc, ItemEncodings) {
    const Encoding cases[] = {
        {"100 equal bytes: one control word and one long run",
         Bytes(100, 'x'),
         {0x00, 0x80, 0x11, 0x05, 'x'}},
        {"short run between literals",
         bytesOf("0123456789zzzzzABCD"),
         {0x20, 0x00, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0x02, 'z', 'A', 'B', 'C',
          'D'}},
        {"short match of 10 bytes, 10 back",
         bytesOf("abcdefghijabcdefghij"),
         {0x20, 0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0xA7, 0x00}},
        {"long run then a long match of 25 bytes over literals and the run",
         bytesOf("abcde" + std::string(20, 'q') + "abcde" + std::string(20, 'q')),
         {0x00, 0x06, 'a', 'b', 'c', 'd', 'e', 0x11, 0x00, 'q', 0x26, 0x01, 0x09}},
        // A match never reaches past the position it is made at, so a period
        // of 3 gives matches of 3 however long the repetition goes on.
        {"matches stop at the gap to the current position",
         bytesOf(times("abc", 10)),
         {0xF0, 0x1F, 'a',  'b',  'c',  0x30, 0x00, 0x30, 0x00, 0x30, 0x00, 0x30,
          0x00, 0x30, 0x00, 0x30, 0x00, 0x30, 0x00, 0x30, 0x00, 0x30, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        int code = compress(c.input, &out);
        EXPECT_EQ(code, int(c.packed.size()));
        EXPECT_EQ(out, c.packed);
        EXPECT_EQ(expand(c.packed, int(c.packed.size()), int(c.input.size())), c.input);
    }
}

// After the 16 literals of the first group a second control word is reserved
// at output byte 20; with 48 bytes or fewer left before the input length the
// block is stored, with 49 it goes on.
TEST(Rdc, GroupWithin48BytesOfTheInputLengthIsStored) {
    const std::string literals = "ABCDEFGHIJKLMNOP";
    Bytes stored = bytesOf(literals + std::string(52, 'z'));
    Bytes out;
    EXPECT_EQ(compress(stored, &out), -68);
    EXPECT_EQ(out, stored);

    Bytes packed = bytesOf(literals + std::string(53, 'z'));
    ASSERT_EQ(compress(packed, &out), 23);
    // Control word, the literals, control word, then a run: one string, as inserts
    // into a two-byte vector set off a false -Warray-bounds in GCC 12.
    Bytes expected = bytesOf(std::string(2, '\0') + literals + std::string("\x00\x80\x12\x02z", 5));
    EXPECT_EQ(out, expected);
    EXPECT_EQ(expand(out, 23, 69), packed);
}

TEST(Rdc, RandomDataIsStored) {
    Bytes in = noise(4096, 7);
    Bytes out;
    int code = compress(in, &out);
    EXPECT_EQ(code, -4096);
    EXPECT_EQ(out, in);
    EXPECT_EQ(expand(out, code, 4096), in);
}

TEST(Rdc, LongerThanABlockIsRefused) {
    Bytes in(RDC_MAX_BLOCK + 1, 'a');
    Bytes out(in.size(), 0x5A);
    EXPECT_EQ(rdc_compress(in.data(), U32(in.size()), out.data()), RDC_TOO_LONG);
    EXPECT_EQ(out, Bytes(in.size(), 0x5A));
    EXPECT_EQ(rdc_decompress(out.data(), RDC_TOO_LONG, in.data(), int(in.size())), -1);
}

Bytes text(size_t n) {
    static const char* words[] = {"the ",  "quarantine ", "store ", "keeps ",     "each ",
                                  "file ", "in ",         "a ",     "container ", "of ",
                                  "its ",  "own; ",       "scan\n", "update, "};
    Bytes b;
    uint32_t x = 11;
    while (b.size() < n) {
        x = x * 1664525u + 1013904223u;
        const char* w = words[(x >> 16) % (sizeof words / sizeof *words)];
        b.insert(b.end(), w, w + std::char_traits<char>::length(w));
    }
    b.resize(n);
    return b;
}

TEST(Rdc, RoundTrips) {
    // 40 bytes, a run (runs leave the hash table alone) and the 40 bytes again,
    // exactly 4098 and 4099 bytes after the first.
    auto repeatAfter = [](size_t gap) {
        Bytes b = noise(40, 3);
        b.insert(b.end(), gap - 40, 'z');
        Bytes again = noise(40, 3);
        b.insert(b.end(), again.begin(), again.end());
        return b;
    };
    Bytes farMatch = repeatAfter(4098);
    Bytes tooFar = repeatAfter(4099);
    Bytes runs;
    for (int n : {4114, 4115, 19, 18, 3, 2, 4200}) runs.insert(runs.end(), size_t(n), U8(n));
    const struct {
        const char* name;
        Bytes input;
    } cases[] = {
        {"text of a whole block", text(RDC_MAX_BLOCK)},
        {"text of 19 bytes", text(19)},
        {"runs at every length boundary", runs},
        {"a match at the largest distance", farMatch},
        {"a repeat one byte too far back", tooFar},
        {"271-byte matches",
         bytesOf(times(std::string(reinterpret_cast<const char*>(noise(300, 5).data()), 300), 20))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        int code = compress(c.input, &out);
        EXPECT_EQ(expand(out, code, int(c.input.size())), c.input);
        if (code < 0) {
            EXPECT_EQ(out, c.input);
        }
    }
    Bytes out;
    EXPECT_GT(compress(text(RDC_MAX_BLOCK), &out), 0);
    // The repeat at 4098 back is one 3-byte item; one byte further it is 40
    // literals, whose 39 more items need three more control words.
    int near = compress(farMatch, &out);
    int far = compress(tooFar, &out);
    EXPECT_GT(near, 0);
    EXPECT_EQ(far - near, 40 - 3 + 3 * 2);
}

TEST(Rdc, OverlappingMatchesRepeatWhatTheyProduce) {
    // "abc", then a 9-byte match 3 back and a 20-byte long match 3 back.
    Bytes packed = {0x00, 0x18, 'a', 'b', 'c', 0x90, 0x00, 0x20, 0x00, 0x04};
    EXPECT_EQ(expand(packed, int(packed.size()), 64), bytesOf(times("abc", 10) + "ab"));
}

TEST(Rdc, DestinationOneByteShortIsRefused) {
    Bytes in = text(5000);
    Bytes packed;
    int code = compress(in, &packed);
    ASSERT_GT(code, 0);
    Bytes out(in.size() - 1, 0);
    EXPECT_EQ(rdc_decompress(packed.data(), code, out.data(), int(out.size())), -1);
    EXPECT_EQ(expand(packed, code, int(in.size())), in);

    Bytes random = noise(100, 9);
    code = compress(random, &packed);
    ASSERT_EQ(code, -100);
    EXPECT_EQ(rdc_decompress(packed.data(), code, out.data(), 99), -1);
}

TEST(Rdc, MalformedInputIsRefused) {
    const struct {
        const char* name;
        Bytes packed;
    } cases[] = {
        {"half a control word", {0x00}},
        {"short run without its byte", {0x00, 0x80, 0x05}},
        {"long run without its byte", {0x00, 0x80, 0x11, 0x05}},
        {"long match without its length", {0x00, 0x80, 0x20, 0x00}},
        {"short match before the start of the output", {0x00, 0x20, 'a', 'b', 0x30, 0x00}},
        {"long match reaching 4098 back into nothing", {0x00, 0x80, 0x2F, 0xFF, 0x00}},
        {"run larger than the destination", {0x00, 0x80, 0x1F, 0xFF, 'x'}},
        {"second group cut short", {0x00, 0x00, 'a', 'b', 'c', 'd', 'e', 'f',  'g',  'h', 'i',
                                    'j',  'k',  'l', 'm', 'n', 'o', 'p', 0x00, 0x80, 0x02}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(256, 0);
        EXPECT_EQ(
            rdc_decompress(c.packed.data(), int(c.packed.size()), out.data(), int(out.size())), -1);
    }
    Bytes out(16);
    EXPECT_EQ(rdc_decompress(nullptr, 4, out.data(), 16), -1);
    EXPECT_EQ(rdc_decompress(out.data(), 4, out.data(), -1), -1);
}

}  // namespace
