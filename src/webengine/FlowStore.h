// A byte queue: what input takes, output hands out in order.
//
// The bytes lie in one buffer, 64-byte aligned (the copies in and out run at full
// speed whatever the peers' piece sizes), reused while the store lives: a store
// that is drained as fast as it is filled costs no allocation per piece. The
// buffer grows by doubling and is compacted only when at least half of it was
// already handed out, so time stays linear in the bytes that pass. A drained
// store gives back a buffer larger than it keeps for reuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "webengine/Flow.h"

namespace QOV {

class FlowStore : public Flow {
  public:
    FlowStore();
    ~FlowStore() override;
    FlowStore(const FlowStore&) = delete;
    FlowStore& operator=(const FlowStore&) = delete;

    bool needsInput() const override { return m_open; }
    size_t input(const char* data, size_t len) override;
    void eos() override { m_open = false; }
    bool hasOutput() const override { return m_end != m_begin; }
    size_t bytesAvailable() const override { return m_end - m_begin; }
    size_t output(char* buf, size_t cap) override;
    size_t size() const override { return m_end - m_begin; }
    size_t content(char* buf, size_t cap, uint64_t offset) const override;

  private:
    // The buffer goes back to the pool it came from with the size it was taken at.
    struct Free {
        size_t size;
        void operator()(char* p) const;
    };
    void makeRoom(size_t len);

    std::unique_ptr<char, Free> m_allocation;
    char* m_data = nullptr;  // m_allocation rounded up to the alignment
    size_t m_capacity = 0;
    size_t m_begin = 0;  // next byte output hands out
    size_t m_end = 0;    // end of the bytes taken
    bool m_open = true;
};

}  // namespace QOV
