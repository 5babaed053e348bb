#include "webengine/flow/FlowStore.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace QOV {

namespace {
constexpr size_t kAlignment = 64;
// The smallest first buffer: enough for a short line without wasting memory on it.
constexpr size_t kMinCapacity = 256;
}  // namespace

FlowStore::~FlowStore() {
    releaseFirst();
    if (m_more)
        for (size_t i = m_more->head; i < m_more->buffers.size(); ++i)
            ObjectPool::giveBuffer(m_more->buffers[i]);
}

void FlowStore::releaseFirst() noexcept {
    if (m_allocation == nullptr) return;  // the inline room
    if (large())
        std::free(m_allocation);
    else if (m_capacity == kBuffer)
        ObjectPool::giveBuffer(m_allocation);
    else
        ObjectPool::give(m_allocation, m_capacity + kAlignment - 1);
    m_allocation = nullptr;
    m_data = m_inline;
    m_capacity = kInline;
}

void FlowStore::growFirst(size_t want) {
    const size_t used = m_end - m_begin;
    if (m_capacity - m_end >= want) return;
    if (used + want <= m_capacity && m_begin >= used) {
        // At least as many bytes were handed out as remain: moving the rest to
        // the front costs no more than what already passed.
        std::memmove(m_data, m_data + m_begin, used);
        m_begin = 0;
        m_end = used;
        return;
    }
    size_t capacity = std::max(kMinCapacity, m_capacity * 2);
    while (capacity < used + want) capacity *= 2;
    capacity = std::min(capacity, kBuffer);
    if (capacity == kBuffer) {
        char* buffer = static_cast<char*>(ObjectPool::takeBuffer());
        moveFirstTo(buffer, buffer, capacity);
        return;
    }
    // Room to align by hand costs far less than an aligned allocation; small
    // buffers (every exchange has a few) are recycled.
    char* allocation = static_cast<char*>(ObjectPool::take(capacity + kAlignment - 1));
    moveFirstTo(allocation,
                reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(allocation) + kAlignment - 1) &
                                        ~(kAlignment - 1)),
                capacity);
}

void FlowStore::moveFirstTo(char* allocation, char* data, size_t capacity) {
    const size_t used = m_end - m_begin;
    if (used > 0) std::memcpy(data, m_data + m_begin, used);
    releaseFirst();
    m_allocation = allocation;
    m_data = data;
    m_capacity = capacity;
    m_begin = 0;
    m_end = used;
}

void FlowStore::reserve(size_t capacity) {
    if (capacity <= kBuffer || capacity <= m_capacity || spilled()) return;
    capacity = (capacity + kAlignment - 1) & ~(kAlignment - 1);
    char* grown = static_cast<char*>(std::aligned_alloc(kAlignment, capacity));
    if (grown == nullptr) throw std::bad_alloc();
    moveFirstTo(grown, grown, capacity);
}

void FlowStore::spill(const char* data, size_t len) {
    if (!m_more) m_more = std::make_unique<More>();
    More& more = *m_more;
    if (more.count() != 0 && more.lastEnd < kBuffer) {
        const size_t n = std::min(len, kBuffer - more.lastEnd);
        std::memcpy(more.buffers.back() + more.lastEnd, data, n);
        more.lastEnd += n;
        more.held += n;
        data += n;
        len -= n;
    }
    while (len != 0) {
        // Room in the list first, so that a buffer once taken is always kept.
        if (more.buffers.size() == more.buffers.capacity())
            more.buffers.reserve(std::max<size_t>(8, 2 * more.buffers.size()));
        char* buffer = static_cast<char*>(ObjectPool::takeBuffer());
        more.buffers.push_back(buffer);
        const size_t n = std::min(len, kBuffer);
        std::memcpy(buffer, data, n);
        more.lastEnd = n;
        more.held += n;
        data += n;
        len -= n;
    }
}

size_t FlowStore::input(const char* data, size_t len) {
    if (data == nullptr || len == 0) return 0;
    if (spilled()) {
        spill(data, len);
        return len;
    }
    const size_t used = m_end - m_begin;
    if (m_capacity - m_end >= len || (!large() && used + len <= kBuffer)) {
        if (m_capacity - m_end < len) growFirst(len);
        std::memcpy(m_data + m_end, data, len);
        m_end += len;
        return len;
    }
    // More than the first buffer holds: it is filled and the rest follows it in
    // further buffers, without moving what is held.
    if (m_capacity < kBuffer) growFirst(kBuffer - used);
    const size_t n = m_capacity - m_end;
    std::memcpy(m_data + m_end, data, n);
    m_end += n;
    spill(data + n, len - n);
    return len;
}

size_t FlowStore::output(char* buf, size_t cap) {
    if (buf == nullptr) return 0;
    const size_t n = std::min(cap, m_end - m_begin);
    if (n == 0) return 0;
    std::memcpy(buf, m_data + m_begin, n);
    m_begin += n;
    if (m_begin != m_end) return n;
    if (spilled()) return n + outputFurther(buf + n, cap - n);
    m_begin = m_end = 0;
    // A drained store keeps no more than one pool buffer.
    if (large()) releaseFirst();
    return n;
}

size_t FlowStore::outputFurther(char* buf, size_t cap) {
    size_t copied = 0;
    while (true) {
        // The first buffer is drained: the next one takes its place.
        More& more = *m_more;
        releaseFirst();
        m_allocation = m_data = more.buffers[more.head++];
        m_capacity = kBuffer;
        m_begin = 0;
        if (more.count() == 0) {
            m_end = more.lastEnd;
            // A store that held a large body does not keep the list's room.
            m_more.reset();
        } else {
            m_end = kBuffer;
            more.held -= kBuffer;
            // Dropping the handed-out entries once they are half of the list
            // costs no more than the entries that passed.
            if (more.head * 2 >= more.buffers.size()) {
                more.buffers.erase(more.buffers.begin(),
                                   more.buffers.begin() + static_cast<std::ptrdiff_t>(more.head));
                more.head = 0;
            }
        }
        const size_t n = std::min(cap - copied, m_end);
        if (n == 0) return copied;
        std::memcpy(buf + copied, m_data, n);
        m_begin = n;
        copied += n;
        if (m_begin != m_end) return copied;
        if (!spilled()) {
            m_begin = m_end = 0;
            return copied;
        }
    }
}

size_t FlowStore::content(char* buf, size_t cap, uint64_t offset) const {
    const size_t first = m_end - m_begin;
    if (buf == nullptr || offset >= size()) return 0;
    size_t copied = 0;
    if (offset < first) {
        copied = std::min<uint64_t>(cap, first - offset);
        std::memcpy(buf, m_data + m_begin + offset, copied);
        offset = first;
    }
    if (copied == cap || !m_more) return copied;
    // Every further buffer but the last is full: the one holding the offset is
    // found by arithmetic.
    const More& more = *m_more;
    const uint64_t rest = offset - first;
    size_t index = more.head + static_cast<size_t>(rest / kBuffer);
    size_t within = static_cast<size_t>(rest % kBuffer);
    while (copied < cap && index < more.buffers.size()) {
        const size_t fill = index + 1 == more.buffers.size() ? more.lastEnd : kBuffer;
        const size_t n = std::min(cap - copied, fill - within);
        std::memcpy(buf + copied, more.buffers[index] + within, n);
        copied += n;
        within = 0;
        ++index;
    }
    return copied;
}

}  // namespace QOV
