#include "autoupdate/settings/Credentials.h"

#include <string.h>

#include <array>
#include <cstdint>

#include "foundation/core/Base64.h"
#include "foundation/core/Utf8.h"
#include "platform/crypto/Qzv.h"

namespace autoupdate {

namespace {

// Wipes a buffer when it goes, whatever way the function is left.
template <size_t N>
struct WipedBuffer {
    std::array<uint8_t, N> bytes{};
    ~WipedBuffer() { explicit_bzero(bytes.data(), bytes.size()); }
};

struct WipedCipher {
    qzv_context ctx{};
    ~WipedCipher() { qzv_sanitise(&ctx); }
};

// The units after the 2-byte length, each 8-byte block on its own (ECB).
void cryptUnits(uint8_t* raw, size_t padded, const Key8& key, int direction) {
    WipedCipher cipher;
    qzv_init(&cipher.ctx, key.data());
    for (size_t off = 2; off < 2 + padded; off += QZV_BLOCK_BYTES) {
        memcpy(cipher.ctx.block, raw + off, QZV_BLOCK_BYTES);
        qzv_crypt(&cipher.ctx, direction);
        memcpy(raw + off, cipher.ctx.block, QZV_BLOCK_BYTES);
    }
}

void appendUtf16(std::u16string& out, char32_t c) {
    if (c >= 0x10000) {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 | (c >> 10));
        out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    } else {
        out += static_cast<char16_t>(c);
    }
}

}  // namespace

// Base64 gives at most three bytes for four characters.
static_assert(kCredentialTextBytes / 4 * 3 <= kCredentialDecodeBytes);

std::u16string decodeCredential(std::string_view encoded, const Key8& key) {
    if (encoded.size() >= kCredentialTextBytes) return {};
    WipedBuffer<kCredentialDecodeBytes> raw;
    // What the text does not cover stays zero: a length of 0, zero units. A line
    // break is no part of a stored credential: it counts as zero bits like any
    // other character outside the alphabet.
    std::string cipher =
        foundation::base64Decode(encoded, foundation::Base64LineBreaks::CountAsZero);
    memcpy(raw.bytes.data(), cipher.data(), cipher.size());
    size_t n = static_cast<size_t>(raw.bytes[0]) << 8 | raw.bytes[1];
    size_t padded = (2 * n + 7) & ~size_t{7};
    if (padded >= kCredentialMaxPadded) return {};

    cryptUnits(raw.bytes.data(), padded, key, QZV_DECRYPT);
    std::u16string units;
    units.reserve(n);
    for (size_t i = 0; i < n; ++i)
        units += static_cast<char16_t>(raw.bytes[2 + 2 * i] << 8 | raw.bytes[3 + 2 * i]);
    return units;
}

std::string CreateDecryptedString(std::string_view encoded) {
    std::u16string units = decodeCredential(encoded, updateKeys().credential);
    std::string text = utf16ToUtf8(units);
    explicit_bzero(units.data(), units.size() * sizeof(char16_t));
    return text;
}

std::string encodeCredential(std::u16string_view text, const Key8& key) {
    size_t n = text.size();
    size_t padded = (2 * n + 7) & ~size_t{7};
    if (2 + padded > kCredentialDecodeBytes) return {};
    WipedBuffer<kCredentialDecodeBytes> raw;
    raw.bytes[0] = static_cast<uint8_t>(n >> 8);
    raw.bytes[1] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) {
        raw.bytes[2 + 2 * i] = static_cast<uint8_t>(text[i] >> 8);
        raw.bytes[3 + 2 * i] = static_cast<uint8_t>(text[i]);
    }
    cryptUnits(raw.bytes.data(), padded, key, QZV_ENCRYPT);
    return foundation::base64Encode(
        std::string_view(reinterpret_cast<const char*>(raw.bytes.data()), 2 + padded));
}

std::u16string utf8ToUtf16(std::string_view text) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        size_t len = foundation::utf8Sequence(text, i, c);
        appendUtf16(out, len ? c : foundation::kReplacementCharacter);
        i += len ? len : 1;
    }
    return out;
}

}  // namespace autoupdate
