/*
 * Tracks a chunked body while its bytes go, framing included, into a FlowStore. input runs the
 * bytes outside chunk data through the Chunk state machine and records each chunk's data as a
 * segment with its raw and decoded start. output hands out the raw coded bytes, while size and
 * content use the segments to present the decoded body. Raw positions count from the body's first
 * byte, so m_rawTotal must grow by exactly what the store took.
 */
#include "webengine/http/ChunkEncoding.h"

#include <algorithm>

#include "foundation/core/HexDigit.h"
#include "webengine/base/StringUtil.h"
#include "webengine/base/WebEngineException.h"

namespace QOV {

namespace {

// No real body declares a chunk near 2^64; a size that large is read by servers
// as an error, so it is one here too, rather than wrapping around.
constexpr uint64_t kMaxChunkSize = uint64_t{1} << 56;

}  // namespace

ChunkEncoding::Chunk::~Chunk() = default;

// Called once value() has been read: state 4 expects the line end after the chunk's data, and the
// value must be zero because the next size's digits are added onto it.
void ChunkEncoding::Chunk::reset() {
    m_state = 4;
    m_hasDigit = false;
    m_value = 0;
}

void ChunkEncoding::Chunk::resetAfterError() {
    m_state = 1;
    m_hasDigit = false;
    m_value = 0;
}

// Returns true at two points: after the size line of a non-empty chunk, with value() its size, and
// after the whole trailer, with value() 0. States 0 to 3 read the size line ("1a;x" gives 1, then
// 26, and skips the rest), 4 and 5 the line end after data, 6 to 9 the trailer.
bool ChunkEncoding::Chunk::processChar(char c) {
    switch (m_state) {
        case 0:
            if (HTTPUtil::isWhiteSpace(c)) return false;
            m_state = 1;
            [[fallthrough]];
        case 1: {
            int digit = foundation::hexDigitValue(c);
            if (digit >= 0) {
                // Checked before multiplying, so the value stays below 2^60 and cannot overflow:
                // up to 15 significant digits pass, a 16th throws.
                if (m_value >= kMaxChunkSize) throw WebEngineException("Chunk size too large");
                m_value = m_value * 16 + static_cast<uint64_t>(digit);
                m_hasDigit = true;
                return false;
            }
            if (c != '\n' && c != '\r' && c != ';' && c != ' ' && c != '\t')
                throw WebEngineException("Unexpected character when expecting ; or CRLF");
            if (!m_hasDigit) throw WebEngineException("No hex in chunk header");
            m_state = 2;
            [[fallthrough]];
        }
        case 2:
            if (c == '\n') {
                // Size 0 returns false here: trailer lines may follow, and the body ends at the
                // empty one.
                m_state = m_value != 0 ? 4 : 8;
                return m_value != 0;
            }
            if (c == '\r') m_state = 3;
            return false;
        case 3:
            if (c != '\n')
                throw WebEngineException(
                    "Unexpected character when we expected LF after extension");
            m_state = m_value != 0 ? 4 : 8;
            return m_value != 0;
        case 4:
            if (c == '\r') {
                m_state = 5;
                return false;
            }
            if (c == '\n') {
                m_hasDigit = false;
                m_state = 0;
                return false;
            }
            throw WebEngineException("Unexpected char when expecting LF");
        case 5:
            if (c != '\n') throw WebEngineException("Unexpected char when expecting LF");
            m_hasDigit = false;
            m_state = 0;
            return false;
        case 6:
            if (c == '\n')
                m_state = 8;
            else if (c == '\r')
                m_state = 7;
            return false;
        case 7:
            if (c != '\n') throw WebEngineException("Bare CR in trailer");
            m_state = 8;
            return false;
        case 8:
            if (c == '\n') {
                m_value = 0;
                m_state = 4;
                return true;
            }
            m_state = c == '\r' ? 9 : 6;
            return false;
        case 9:
            if (c != '\n')
                throw WebEngineException("Unexpected char when expecting trailer terminator CR");
            m_value = 0;
            m_state = 4;
            return true;
        default:
            throw WebEngineException("Unexpected chunk parser state");
    }
}

// Parses from pos until processChar returns true or the bytes run out, and returns the position
// after the last byte parsed.
uint64_t ChunkEncoding::Chunk::feed(const Flow& flow, uint64_t total, uint64_t pos) {
    while (pos < total) {
        char c = 0;
        if (flow.content(&c, 1, pos) != 1) break;
        ++pos;
        if (processChar(c)) break;
    }
    return pos;
}

ChunkEncoding::ChunkEncoding(std::unique_ptr<FlowStore> inner) : m_inner(std::move(inner)) {}
ChunkEncoding::ChunkEncoding() : m_inner(true) {}

ChunkEncoding::~ChunkEncoding() = default;

bool ChunkEncoding::needsInput() const {
    return m_inner && m_inner->needsInput();
}

void ChunkEncoding::passThrough(const char* data, size_t len) {
    m_rawTotal += m_inner->input(data, len);
}

size_t ChunkEncoding::input(const char* data, size_t len) {
    if (!m_inner || data == nullptr || m_finished) return 0;
    if (m_failed) {
        passThrough(data, len);
        return len;
    }
    // The piece is parsed before it is stored: m_rawTotal stays the raw position of data[0]
    // throughout the loop, and a piece that throws adds no bytes to the store.
    size_t i = 0;
    try {
        while (i < len) {
            if (m_dataLeft != 0) {
                if (len - i <= m_dataLeft) {
                    m_dataLeft -= len - i;
                    if (m_dataLeft == 0) m_lineStart = m_rawTotal + len;
                    break;
                }
                i += m_dataLeft;
                m_dataLeft = 0;
                m_lineStart = m_rawTotal + i;
                continue;
            }
            if (m_parser.processChar(data[i])) {
                uint64_t value = m_parser.value();
                if (value == 0) {
                    // Takes the bytes up to the final LF only. In "5\r\nhello\r\n0\r\n\r\n" that
                    // LF has index 14, so 15 is returned and what follows is left to the caller.
                    passThrough(data, i + 1);
                    m_finished = true;
                    m_inner->eos();
                    return i + 1;
                }
                uint64_t decodedStart = decodedTotal();
                // The data starts right after this LF: in "5\r\nhello" it has index 2, giving raw
                // start 3, length 5 and decoded start 0.
                m_segments.push_back({m_rawTotal + i + 1, value, decodedStart});
                m_dataLeft = value;
                m_parser.reset();
            }
            ++i;
        }
    } catch (const WebEngineException& e) {
        // A server that reads sizes more leniently than this (a "0x" prefix, a
        // sign, a bare CR) would find other messages inside what we would relay as
        // this body's rest: the connection ends instead.
        throw WebEngineException(std::string("Invalid chunked coding: ") + e.what(), true);
    }
    passThrough(data, len);
    return len;
}

void ChunkEncoding::eos() {
    if (m_inner) m_inner->eos();
}

bool ChunkEncoding::hasOutput() const {
    return m_inner && m_inner->hasOutput();
}
size_t ChunkEncoding::bytesAvailable() const {
    return m_inner ? m_inner->bytesAvailable() : 0;
}
size_t ChunkEncoding::output(char* buf, size_t cap) {
    if (!m_inner) return 0;
    const size_t n = m_inner->output(buf, cap);
    if (n > 0 && m_segments.size() > kSegmentsKept) dropHandedOut();
    return n;
}

// Needs at least one segment, which the size check in output ensures. Segments lie in raw order,
// so a binary search finds the finished ones; of 10 segments, 4 finished ones stay but 5 are
// erased.
void ChunkEncoding::dropHandedOut() {
    // The last segment stays whatever happens: it gives the decoded total.
    const uint64_t raw = rawBase();
    auto done =
        std::upper_bound(m_segments.begin(), m_segments.end() - 1, raw,
                         [](uint64_t r, const Segment& s) { return r < s.rawStart + s.length; });
    // In bulk once half of the list is done, so that each segment is moved a
    // bounded number of times.
    if (static_cast<size_t>(done - m_segments.begin()) * 2 >= m_segments.size())
        m_segments.erase(m_segments.begin(), done);
}

// Counts the last chunk at its declared length even while its data is still arriving, so size()
// can exceed what content can copy yet.
uint64_t ChunkEncoding::decodedTotal() const {
    uint64_t total =
        m_segments.empty() ? 0 : m_segments.back().decodedStart + m_segments.back().length;
    if (m_failed) total += m_rawTotal - m_tailRawStart;
    return total;
}

// Raw position of the oldest byte still in the store: 100 taken and 30 held give 70.
uint64_t ChunkEncoding::rawBase() const {
    return m_inner ? m_rawTotal - m_inner->size() : 0;
}

// Translates rawBase to a decoded position. With one segment at raw 3, length 5, decoded 0: raw 2
// gives 0, raw 5 gives 2, and raw 9, in the framing after it, gives 5.
uint64_t ChunkEncoding::decodedBase() const {
    const uint64_t raw = rawBase();
    if (raw == 0) return 0;
    if (m_failed && raw >= m_tailRawStart) {
        uint64_t segEnd =
            m_segments.empty() ? 0 : m_segments.back().decodedStart + m_segments.back().length;
        return segEnd + (raw - m_tailRawStart);
    }
    // The first segment that ends after raw: its data from raw on is still held.
    auto it =
        std::upper_bound(m_segments.begin(), m_segments.end(), raw,
                         [](uint64_t r, const Segment& s) { return r < s.rawStart + s.length; });
    // decodedTotal includes the tail when m_failed is set, but raw lies before the tail here, so
    // the tail is taken off again.
    if (it == m_segments.end())
        return decodedTotal() - (m_failed ? m_rawTotal - m_tailRawStart : 0);
    if (raw <= it->rawStart) return it->decodedStart;
    return it->decodedStart + (raw - it->rawStart);
}

size_t ChunkEncoding::size() const {
    if (!m_inner) return 0;
    return static_cast<size_t>(decodedTotal() - decodedBase());
}

// offset counts decoded bytes from the oldest one held. With nothing handed out and segments at
// raw 3 (length 5) and raw 13 (length 3), offset 4 with room for 3 copies raw 7, 13 and 14,
// stepping over the framing between.
size_t ChunkEncoding::content(char* buf, size_t cap, uint64_t offset) const {
    if (buf == nullptr || !m_inner) return 0;
    const uint64_t base = rawBase();
    uint64_t want = decodedBase() + offset;
    size_t copied = 0;
    auto it = std::upper_bound(
        m_segments.begin(), m_segments.end(), want,
        [](uint64_t d, const Segment& s) { return d < s.decodedStart + s.length; });
    for (; it != m_segments.end() && copied < cap; ++it) {
        uint64_t from = it->rawStart + (want - it->decodedStart);
        uint64_t end = std::min(it->rawStart + it->length, m_rawTotal);
        if (from >= end) return copied;  // the chunk's data has not arrived yet
        size_t n = static_cast<size_t>(std::min<uint64_t>(cap - copied, end - from));
        size_t got = m_inner->content(buf + copied, n, from - base);
        copied += got;
        want += got;
        if (got < n || end < it->rawStart + it->length) return copied;
    }
    // Bytes from m_tailRawStart on count as plain data after the last segment. The test against
    // base keeps the unsigned subtraction from wrapping.
    if (m_failed && copied < cap) {
        uint64_t segEnd =
            m_segments.empty() ? 0 : m_segments.back().decodedStart + m_segments.back().length;
        if (want >= segEnd) {
            uint64_t from = m_tailRawStart + (want - segEnd);
            if (from < m_rawTotal && from >= base) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(cap - copied, m_rawTotal - from));
                copied += m_inner->content(buf + copied, n, from - base);
            }
        }
    }
    return copied;
}

}  // namespace QOV
