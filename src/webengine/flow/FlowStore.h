// A byte queue: what input takes, output hands out in order.
//
// A short store (a start line, a small body: most stores of an exchange) keeps its
// bytes inside the object and takes no buffer at all. Past that the bytes lie in a
// first buffer, 64-byte aligned (the copies in and out run at full speed whatever
// the peers' piece sizes), reused while the store lives: a
// store that is drained as fast as it is filled costs no allocation per piece. The
// first buffer grows by doubling up to one pool buffer (ObjectPool::kBufferSize)
// and is compacted only when at least half of it was already handed out, so time
// stays linear in the bytes that pass. Bytes beyond it go to further buffers of
// that size, so a store that holds a large body never copies what it holds to
// grow; output hands those buffers back as it drains them, and a drained store
// keeps at most one.
//
// A store told how much it will hold (reserve) takes one first buffer of that size
// instead, so that a body held whole for a scan lies in one piece and is scanned
// where it lies (wholeContent) rather than copied out once more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "webengine/base/Flow.h"
#include "webengine/base/ObjectPool.h"

namespace QOV {

class FlowStore final : public Flow {
  public:
    FlowStore() = default;
    ~FlowStore() override;
    FlowStore(const FlowStore&) = delete;
    FlowStore& operator=(const FlowStore&) = delete;

    bool needsInput() const override { return m_open; }
    size_t input(const char* data, size_t len) override;
    void eos() override { m_open = false; }
    bool hasOutput() const override { return m_end != m_begin; }
    size_t bytesAvailable() const override { return size(); }
    size_t output(char* buf, size_t cap) override;
    size_t size() const override { return m_end - m_begin + (m_more ? m_more->held : 0); }
    size_t content(char* buf, size_t cap, uint64_t offset) const override;
    std::string_view wholeContent() const override {
        if (spilled()) return {};
        return {m_data + m_begin, m_end - m_begin};
    }

    // Makes the first buffer hold `capacity` bytes in all, when that is more than
    // one pool buffer and nothing went to further buffers yet. The bytes held stay.
    void reserve(size_t capacity);

  private:
    static constexpr size_t kBuffer = ObjectPool::kBufferSize;
    // Room inside the object. Copies this short run as fast at any alignment.
    static constexpr size_t kInline = 64;

    // Full-size buffers after the first, oldest first from head: all full but the
    // last, which holds lastEnd bytes. Made only for a store that outgrows one
    // buffer, so that the many small stores stay small.
    struct More : Pooled {
        std::vector<char*, PoolAllocator<char*>> buffers;
        size_t head = 0;
        size_t lastEnd = 0;
        size_t held = 0;  // bytes in these buffers
        size_t count() const { return buffers.size() - head; }
    };

    // Grows the first buffer (up to kBuffer) so that it holds what it holds and
    // `want` more, compacting when that is as cheap.
    void growFirst(size_t want);
    // Makes `data` (inside `allocation`, `capacity` bytes) the first buffer, with
    // the bytes the first buffer holds moved to its front.
    void moveFirstTo(char* allocation, char* data, size_t capacity);
    // A first buffer larger than a pool buffer, made by reserve.
    bool large() const { return m_capacity > kBuffer; }
    void releaseFirst() noexcept;
    bool spilled() const { return m_more && m_more->count() != 0; }
    // Output once the first buffer is drained and further buffers hold bytes.
    size_t outputFurther(char* buf, size_t cap);
    // Appends to the last of the further buffers, adding buffers as needed.
    void spill(const char* data, size_t len);

    char* m_allocation = nullptr;  // what the first buffer was taken as, null while inline
    char* m_data = m_inline;       // the first buffer, aligned, or the inline room
    size_t m_capacity = kInline;
    size_t m_begin = 0;  // next byte output hands out, in the first buffer
    size_t m_end = 0;    // end of the bytes taken into the first buffer
    std::unique_ptr<More> m_more;
    bool m_open = true;
    char m_inline[kInline];
};

}  // namespace QOV
