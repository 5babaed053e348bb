#include "webengine/FlowStore.h"

#include <cstring>

namespace QOV {

size_t FlowStore::input(const char* data, size_t len) {
    if (data == nullptr) return 0;
    if (len == 0) return 0;
    m_chunks.emplace_back(data, len);
    m_available += len;
    return len;
}

size_t FlowStore::output(char* buf, size_t cap) {
    if (buf == nullptr) return 0;
    size_t copied = 0;
    while (copied < cap && !m_chunks.empty()) {
        const std::string& chunk = m_chunks.front();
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
    return copied;
}

size_t FlowStore::content(char* buf, size_t cap, uint64_t offset) const {
    if (buf == nullptr || offset >= m_available) return 0;
    // Offsets count from the next unread byte, so the oldest chunk starts at
    // -readOffset; skip whole chunks before the one that holds the offset.
    uint64_t skip = offset + m_readOffset;
    size_t copied = 0;
    for (const std::string& chunk : m_chunks) {
        if (copied == cap) break;
        if (skip >= chunk.size()) {
            skip -= chunk.size();
            continue;
        }
        size_t n = std::min(cap - copied, chunk.size() - static_cast<size_t>(skip));
        std::memcpy(buf + copied, chunk.data() + skip, n);
        copied += n;
        skip = 0;
    }
    return copied;
}

}  // namespace QOV
