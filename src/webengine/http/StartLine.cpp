/*
 * Moves a growing line into pooled blocks and gives them back; the inline buffer itself never goes
 * to the pool.
 */
#include "webengine/http/StartLine.h"

#include "webengine/base/ObjectPool.h"

namespace QOV {

void StartLine::release() {
    ObjectPool::give(m_bytes, m_capacity);
}

void StartLine::grow(size_t want) {
    size_t capacity = m_capacity;
    while (capacity < want) capacity *= 2;
    // input refuses longer lines beforehand, so want still fits.
    capacity = std::min(capacity, kMaxStartLineLength);
    auto* bytes = static_cast<char*>(ObjectPool::take(capacity));
    std::memcpy(bytes, m_bytes, m_size);
    if (m_bytes != m_inline) ObjectPool::give(m_bytes, m_capacity);
    m_bytes = bytes;
    m_capacity = static_cast<uint32_t>(capacity);
}

}  // namespace QOV
