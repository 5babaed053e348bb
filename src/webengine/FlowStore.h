// A byte queue: one chunk per accepted input, drained in order by output.
#pragma once

#include <deque>
#include <string>

#include "webengine/Flow.h"

namespace QOV {

class FlowStore : public Flow {
  public:
    bool needsInput() const override { return m_open; }
    size_t input(const char* data, size_t len) override;
    void eos() override { m_open = false; }
    bool hasOutput() const override { return !m_chunks.empty(); }
    size_t bytesAvailable() const override { return m_available; }
    size_t output(char* buf, size_t cap) override;
    size_t size() const override { return m_available; }
    size_t content(char* buf, size_t cap, uint64_t offset) const override;

  private:
    struct Chunk {
        std::string bytes;
        uint64_t start;  // position of its first byte in all input ever taken
    };

    std::deque<Chunk> m_chunks;
    bool m_open = true;
    size_t m_readOffset = 0;
    size_t m_available = 0;   // total of the chunks minus m_readOffset
    uint64_t m_consumed = 0;  // bytes handed out by output
    uint64_t m_taken = 0;     // bytes taken by input
};

}  // namespace QOV
