/*
 * Turns encoded credential text into strings and back, and converts between UTF-8 and UTF-16. The
 * encoded form is base64 over a 2-byte big-endian count of UTF-16 units, left in the clear, then
 * the units, high byte first, encrypted in 8-byte blocks. decodeCredential and encodeCredential
 * mirror each other through cryptUnits, so a change of layout must be made in both. Nothing here
 * reports an error: oversized credentials give an empty string, and malformed characters become
 * U+FFFD.
 */
#include "autoupdate/Credentials.h"

#include <string.h>

#include <array>
#include <cstdint>

#include "platform/crypto/Qzv.h"

namespace autoupdate {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Since "=" counts as 0, padding decodes to extra zero bytes; the stored unit count, not the
// padding, says where the text ends.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;  // "=" and anything outside the alphabet
}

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
    // padded must be a multiple of 8 and raw must hold 2 + padded bytes, as nothing is checked
    // here.
    for (size_t off = 2; off < 2 + padded; off += QZV_BLOCK_BYTES) {
        memcpy(cipher.ctx.block, raw + off, QZV_BLOCK_BYTES);
        qzv_crypt(&cipher.ctx, direction);
        memcpy(raw + off, cipher.ctx.block, QZV_BLOCK_BYTES);
    }
}

// Expects a valid code point: U+20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void appendUtf16(std::u16string& out, char32_t c) {
    if (c >= 0x10000) {
        // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, which gives D83D and
        // DE00.
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 | (c >> 10));
        out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    } else {
        out += static_cast<char16_t>(c);
    }
}

}  // namespace

std::u16string decodeCredential(std::string_view encoded, const Key8& key) {
    if (encoded.size() >= kCredentialTextBytes) return {};
    // The buffer starts zeroed, so text with no whole group reads as a count of 0 and yields an
    // empty string.
    WipedBuffer<kCredentialDecodeBytes> raw;
    size_t length = 0;
    // Whole groups of four only: a trailing partial group carries no full byte.
    for (size_t i = 0; i + 4 <= encoded.size(); i += 4) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) v = v << 6 | static_cast<uint32_t>(sextet(encoded[i + k]));
        raw.bytes[length++] = static_cast<uint8_t>(v >> 16);
        raw.bytes[length++] = static_cast<uint8_t>(v >> 8);
        raw.bytes[length++] = static_cast<uint8_t>(v);
    }
    size_t n = static_cast<size_t>(raw.bytes[0]) << 8 | raw.bytes[1];
    // Rounds the byte length up to whole blocks: 5 units are 10 bytes and take 16, while 4 units
    // take exactly 8.
    size_t padded = (2 * n + 7) & ~size_t{7};
    // The count comes from the text itself, so it is bounded before cryptUnits works on that many
    // bytes.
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
    // Clears the intermediate copy with a call that is not optimised away; the returned text is
    // the caller's to wipe.
    explicit_bzero(units.data(), units.size() * sizeof(char16_t));
    return text;
}

std::string encodeCredential(std::u16string_view text, const Key8& key) {
    size_t n = text.size();
    size_t padded = (2 * n + 7) & ~size_t{7};
    // Text too long for the buffer gives an empty string, whereas empty text still encodes its
    // zero count.
    if (2 + padded > kCredentialDecodeBytes) return {};
    WipedBuffer<kCredentialDecodeBytes> raw;
    raw.bytes[0] = static_cast<uint8_t>(n >> 8);
    raw.bytes[1] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) {
        raw.bytes[2 + 2 * i] = static_cast<uint8_t>(text[i] >> 8);
        raw.bytes[3 + 2 * i] = static_cast<uint8_t>(text[i]);
    }
    cryptUnits(raw.bytes.data(), padded, key, QZV_ENCRYPT);
    size_t length = 2 + padded;
    std::string out;
    // 4 units make 2 + 8 = 10 bytes, so the fourth group holds one byte and ends in "==".
    for (size_t i = 0; i < length; i += 3) {
        uint32_t v = raw.bytes[i] << 16;
        if (i + 1 < length) v |= raw.bytes[i + 1] << 8;
        if (i + 2 < length) v |= raw.bytes[i + 2];
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += i + 1 < length ? kAlphabet[v >> 6 & 63] : '=';
        out += i + 2 < length ? kAlphabet[v & 63] : '=';
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view units) {
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        // A high surrogate followed by a low one is joined: D83D DE00 gives 0x10000 + 0xF400 +
        // 0x200 = U+1F600. A surrogate without its partner is replaced below.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        appendUtf8(out, c);
    }
    return out;
}

// Returns the length of the character at the given position, or 0 if it is malformed or cut off; c
// is meaningful only when the result is not 0. The position must lie inside the text.
size_t utf8Sequence(std::string_view text, size_t at, char32_t& c) {
    auto b = static_cast<unsigned char>(text[at]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || at + len > text.size()) return 0;
    c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) {
        auto t = static_cast<unsigned char>(text[at + k]);
        if ((t & 0xC0) != 0x80) return 0;
        c = c << 6 | (t & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are no characters.
    if ((len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000) ||
        c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    return len;
}

std::u16string utf8ToUtf16(std::string_view text) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        size_t len = utf8Sequence(text, i, c);
        appendUtf16(out, len ? c : 0xFFFD);
        // A bad sequence advances by one byte only, so a valid character right after it is still
        // found. A text ending in E2 82 therefore gives two U+FFFD.
        i += len ? len : 1;
    }
    return out;
}

}  // namespace autoupdate
