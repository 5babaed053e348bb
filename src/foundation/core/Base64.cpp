/*
 * Converts bytes to Base64 text and back, moving each group of three bytes or four characters
 * through one 24-bit number. The encoder fills a short last group with padding, and the decoder
 * reads that padding to tell how many bytes the group holds. Neither direction reports an error.
 */
#include "foundation/core/Base64.h"

#include <cstdint>

namespace foundation {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kGroupChars = 4;

uint32_t sextet(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;  // '=' and anything outside the alphabet
}

bool isLineBreak(char c) {
    return c == '\n' || c == '\r';
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * kGroupChars);
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Absent bytes stay zero: "Ma" gives 0x4D6100, whose sextets 19, 22 and 4 are written as
        // "TWE" and followed by one '='.
        uint32_t v = byte(i) << 16;
        if (i + 1 < bytes.size()) v |= byte(i + 1) << 8;
        if (i + 2 < bytes.size()) v |= byte(i + 2);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += i + 1 < bytes.size() ? kAlphabet[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
}

std::string base64Decode(std::string_view text, Base64LineBreaks lineBreaks) {
    std::string out;
    out.reserve(text.size() / kGroupChars * 3);
    char group[kGroupChars];
    size_t filled = 0;
    for (char c : text) {
        if (lineBreaks == Base64LineBreaks::Skip && isLineBreak(c)) continue;
        group[filled++] = c;
        if (filled < kGroupChars) continue;
        filled = 0;
        uint32_t v = 0;
        for (char g : group) v = v << 6 | sextet(g);
        // Padding is judged from the end of the group: "TQ==" gives v = 0x4D0000 and one byte,
        // 'M'.
        size_t bytes = group[3] != '=' ? 3 : group[2] != '=' ? 2 : 1;
        out += static_cast<char>(v >> 16);
        if (bytes > 1) out += static_cast<char>(v >> 8);
        if (bytes > 2) out += static_cast<char>(v);
    }
    return out;
}

}  // namespace foundation
