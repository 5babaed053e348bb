// CRC-32 against zlib, on the folding path and on the portable path. Ours
// hands back the register without the final complement, so zlib's value is
// its complement.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "platform/crypto/Crc32.h"
#include "platform/crypto/HashAccel.h"

namespace {

// A xorshift generator with a fixed seed, so a failure repeats with the same bytes. A non-zero
// seed matters: zero would stay zero.
std::vector<uint8_t> pattern(size_t length) {
    std::vector<uint8_t> data(length);
    uint32_t x = 0xC0FFEEu;
    for (auto& b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return data;
}

uint32_t zlibCrc(const uint8_t* p, size_t n) {
    return uint32_t(crc32(0L, p, uInt(n)));
}

// true: the portable code is forced; false: carry-less multiplication.
class Crc32Path : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (!GetParam() && !CRC32HardwareAvailable())
            GTEST_SKIP() << "this processor has no carry-less multiplication";
        HashForcePortable(GetParam() ? 1 : 0);
        // Without this, a switch that had no effect would let one path be tested twice.
        ASSERT_EQ(CRC32HardwareInUse(), GetParam() ? 0 : 1);
    }
    // Runs after a skipped or failed SetUp too, so forcing does not leak into other tests.
    void TearDown() override { HashForcePortable(0); }
};

TEST_P(Crc32Path, CheckValueAndEmptyInput) {
    // 0xCBF43926 is the standard CRC-32 check value for these nine digits; complemented, the
    // register holds 0x340BC6D9.
    EXPECT_EQ(CRC32("123456789", 9), ~0xCBF43926u);
    EXPECT_EQ(CRC32("", 0), 0xFFFFFFFFu);
    EXPECT_EQ(CRC32(nullptr, 0), 0xFFFFFFFFu);
}

TEST_P(Crc32Path, MatchesZlibAtEveryLengthAndAlignment) {
    // The reads end at byte 7 + 600 = 607 and at 3 + 65536 = 65539, both within the buffer.
    const auto data = pattern(600 + 8 + 65536);
    for (size_t offset = 0; offset < 8; ++offset)
        for (size_t length = 0; length <= 600; ++length)
            ASSERT_EQ(CRC32(data.data() + offset, uint32_t(length)),
                      ~zlibCrc(data.data() + offset, length))
                << "offset " << offset << " length " << length;
    EXPECT_EQ(CRC32(data.data() + 3, 65536), ~zlibCrc(data.data() + 3, 65536));
}

TEST_P(Crc32Path, StepwiseFormsContinueTheRegister) {
    const auto data = pattern(400);
    const uint32_t whole = CRC32(data.data(), uint32_t(data.size()));

    uint32_t reg = 0xFFFFFFFFu;
    for (uint8_t b : data) {
        const uint32_t returned = CRC32_1(&reg, b);
        ASSERT_EQ(returned, reg);
    }
    EXPECT_EQ(reg, whole);

    // Both ends are included: at split 0 the first part is empty and yields the starting register,
    // and at 400 CRC32_n gets no bytes and must return its input unchanged.
    for (uint32_t split = 0; split <= data.size(); ++split) {
        const uint32_t first = CRC32(data.data(), split);
        EXPECT_EQ(CRC32_n(first, data.data() + split, uint32_t(data.size()) - split), whole)
            << split;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Crc32Path, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Hardware"; });

}  // namespace
