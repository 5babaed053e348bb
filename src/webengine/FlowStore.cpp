#include "webengine/FlowStore.h"

#include <algorithm>
#include <cstring>

namespace QOV {

size_t FlowStore::input(const char* data, size_t len) {
    if (data == nullptr) return 0;
    if (len == 0) return 0;
    m_chunks.push_back({std::string(data, len), m_taken});
    m_taken += len;
    m_available += len;
    return len;
}

size_t FlowStore::output(char* buf, size_t cap) {
    if (buf == nullptr) return 0;
    size_t copied = 0;
    while (copied < cap && !m_chunks.empty()) {
        const std::string& chunk = m_chunks.front().bytes;
        size_t n = std::min(cap - copied, chunk.size() - m_readOffset);
        std::memcpy(buf + copied, chunk.data() + m_readOffset, n);
        copied += n;
        m_readOffset += n;
        if (m_readOffset == chunk.size()) {
            m_chunks.pop_front();
            m_readOffset = 0;
        }
    }
    m_available -= copied;
    m_consumed += copied;
    return copied;
}

size_t FlowStore::content(char* buf, size_t cap, uint64_t offset) const {
    if (buf == nullptr || offset >= m_available) return 0;
    // Offsets count from the next unread byte; the chunk that holds it is found by
    // its position, so reading a large store in blocks costs no walk from its start.
    uint64_t pos = m_consumed + offset;
    auto it = std::upper_bound(m_chunks.begin(), m_chunks.end(), pos,
                               [](uint64_t p, const Chunk& c) { return p < c.start; });
    --it;  // the last chunk that starts at or before pos; offset < available keeps it in range
    size_t copied = 0;
    for (; it != m_chunks.end() && copied < cap; ++it) {
        size_t skip = static_cast<size_t>(pos - it->start);
        size_t n = std::min(cap - copied, it->bytes.size() - skip);
        std::memcpy(buf + copied, it->bytes.data() + skip, n);
        copied += n;
        pos += n;
    }
    return copied;
}

}  // namespace QOV
