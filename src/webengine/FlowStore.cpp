#include "webengine/FlowStore.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "webengine/ObjectPool.h"

namespace QOV {

namespace {
constexpr size_t kAlignment = 64;
// The smallest buffer: enough for a short line without wasting memory on it.
constexpr size_t kMinCapacity = 256;
// A drained store keeps a buffer up to this size for the next bytes.
constexpr size_t kKeptCapacity = 64 * 1024;
}  // namespace

void FlowStore::Free::operator()(char* p) const {
    ObjectPool::give(p, size);
}

FlowStore::FlowStore() = default;
FlowStore::~FlowStore() = default;

void FlowStore::makeRoom(size_t len) {
    const size_t used = m_end - m_begin;
    if (m_capacity - m_end >= len) return;
    if (used + len <= m_capacity && m_begin >= used) {
        // At least as many bytes were handed out as remain: moving the rest to
        // the front costs no more than what already passed.
        std::memmove(m_data, m_data + m_begin, used);
    } else {
        size_t capacity = std::max(kMinCapacity, m_capacity * 2);
        while (capacity < used + len) capacity *= 2;
        capacity = (capacity + kAlignment - 1) & ~(kAlignment - 1);
        // Room to align by hand costs far less than an aligned allocation; small
        // buffers (every exchange has a few) are recycled.
        const size_t size = capacity + kAlignment - 1;
        char* allocation = static_cast<char*>(ObjectPool::take(size));
        char* grown = reinterpret_cast<char*>(
            (reinterpret_cast<uintptr_t>(allocation) + kAlignment - 1) & ~(kAlignment - 1));
        if (used > 0) std::memcpy(grown, m_data + m_begin, used);
        m_allocation = std::unique_ptr<char, Free>(allocation, Free{size});
        m_data = grown;
        m_capacity = capacity;
    }
    m_begin = 0;
    m_end = used;
}

size_t FlowStore::input(const char* data, size_t len) {
    if (data == nullptr || len == 0) return 0;
    makeRoom(len);
    std::memcpy(m_data + m_end, data, len);
    m_end += len;
    return len;
}

size_t FlowStore::output(char* buf, size_t cap) {
    if (buf == nullptr) return 0;
    const size_t n = std::min(cap, m_end - m_begin);
    if (n == 0) return 0;
    std::memcpy(buf, m_data + m_begin, n);
    m_begin += n;
    if (m_begin == m_end) {
        m_begin = m_end = 0;
        if (m_capacity > kKeptCapacity) {
            m_allocation.reset();
            m_data = nullptr;
            m_capacity = 0;
        }
    }
    return n;
}

size_t FlowStore::content(char* buf, size_t cap, uint64_t offset) const {
    const size_t available = m_end - m_begin;
    if (buf == nullptr || offset >= available) return 0;
    const size_t n = std::min<uint64_t>(cap, available - offset);
    std::memcpy(buf, m_data + m_begin + offset, n);
    return n;
}

}  // namespace QOV
