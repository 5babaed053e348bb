// The first line of a request or a response as it arrives: its bytes are kept
// once, within kMaxStartLineLength, both to be relayed unchanged and to be read.
// Bytes may be handed out before the line is complete; they stay, so the words
// of a complete line can be views into it.
//
// A usual line fits in the object itself; a longer one moves to a block of its
// own that doubles as it grows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "webengine/base/WebEngineException.h"
#include "webengine/http/HTTPLimits.h"

namespace QOV {

class StartLine {
  public:
    StartLine() = default;
    ~StartLine() {
        if (m_bytes != m_inline) release();
    }
    StartLine(const StartLine&) = delete;
    StartLine& operator=(const StartLine&) = delete;

    // Takes the bytes of data up to and including the line's LF. Bytes for which
    // leading(byte) holds before any other byte are kept with the line but do not
    // end it. Returns the count taken; the line is complete once it needs no more
    // input. Throws a connection-ending WebEngineException with tooLong once the
    // line passes its bound.
    template <typename Leading>
    size_t input(const char* data, size_t len, Leading leading, const char* tooLong) {
        size_t from = 0;
        if (!m_started) {
            while (from < len && leading(data[from])) ++from;
            if (from < len) m_started = true;
        }
        const void* lf = m_started ? std::memchr(data + from, '\n', len - from) : nullptr;
        const size_t n =
            lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - data) + 1 : len;
        if (m_size + n > kMaxStartLineLength) throw WebEngineException(tooLong, true);
        if (m_size + n > m_capacity) grow(m_size + n);
        std::memcpy(m_bytes + m_size, data, n);
        m_size += static_cast<uint32_t>(n);
        if (lf != nullptr) m_open = false;
        return n;
    }

    bool needsInput() const { return m_open; }
    void eos() { m_open = false; }
    bool hasOutput() const { return m_handedOut != m_size; }
    size_t bytesAvailable() const { return m_size - m_handedOut; }
    size_t output(char* buf, size_t cap) {
        const size_t n = std::min<size_t>(cap, m_size - m_handedOut);
        if (n != 0) std::memcpy(buf, m_bytes + m_handedOut, n);
        m_handedOut += static_cast<uint32_t>(n);
        return n;
    }
    // Every byte taken, in order; not changed once the line is complete.
    std::string_view view() const { return std::string_view(m_bytes, m_size); }

  private:
    static constexpr uint32_t kInline = 64;
    static_assert(kMaxStartLineLength < UINT32_MAX);

    void grow(size_t want);
    void release();

    char* m_bytes = m_inline;
    uint32_t m_size = 0;
    uint32_t m_capacity = kInline;
    uint32_t m_handedOut = 0;  // bytes output has handed out
    bool m_open = true;        // the line's LF has not arrived, nor the end of stream
    bool m_started = false;    // a byte other than the leading ones has arrived
    char m_inline[kInline];
};

}  // namespace QOV
