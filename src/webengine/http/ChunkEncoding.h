// A body in chunked transfer coding: passes every byte unchanged to a store,
// finds where the body ends, and offers the decoded body (chunk data only) through
// size and content.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "webengine/base/Flow.h"
#include "webengine/flow/FlowStore.h"
#include "webengine/http/BodyFraming.h"

namespace QOV {

class ChunkEncoding : public Flow {
  public:
    // The chunk-size line, chunk trailer and last-chunk state machine.
    class Chunk {
      public:
        virtual ~Chunk();
        // True when a size line with a non-zero size is complete (value holds it)
        // or when the body has ended (value 0). Throws WebEngineException on bytes
        // that are not chunked coding.
        bool processChar(char c);
        // Feeds the flow's content from pos, one byte at a time, up to total or
        // through the byte for which processChar answered true.
        uint64_t feed(const Flow& flow, uint64_t total, uint64_t pos);
        void reset();
        void resetAfterError();
        uint64_t value() const { return m_value; }
        uint32_t state() const { return m_state; }

      private:
        uint32_t m_state = 0;
        bool m_hasDigit = false;
        uint64_t m_value = 0;
    };

    explicit ChunkEncoding(std::unique_ptr<FlowStore> inner);
    // With a store of its own.
    ChunkEncoding();
    ~ChunkEncoding() override;

    bool needsInput() const override;
    size_t input(const char* data, size_t len) override;
    void eos() override;
    bool hasOutput() const override;
    size_t bytesAvailable() const override;
    size_t output(char* buf, size_t cap) override;
    // The decoded body still held by the inner flow; a declared chunk whose data
    // has not fully arrived counts with its full size.
    size_t size() const override;
    size_t content(char* buf, size_t cap, uint64_t offset) const override;

  private:
    // Chunk data of the raw stream, found once while the bytes pass through, so
    // that size and content need not parse the body again on every call.
    struct Segment {
        uint64_t rawStart;
        uint64_t length;
        uint64_t decodedStart;
    };

    uint64_t decodedTotal() const;
    uint64_t decodedBase() const;  // decoded position of the next unread raw byte
    uint64_t rawBase() const;      // raw bytes the inner flow has handed out
    void passThrough(const char* data, size_t len);
    // Forgets the segments whose data has all been handed out: a stream that
    // flows keeps a short list however long it runs, and costs no allocation
    // per piece once the list has its size.
    void dropHandedOut();
    static constexpr size_t kSegmentsKept = 16;

    // Held by its own type: every piece asks it several questions, answered inline.
    BodyStore m_inner;
    Chunk m_parser;
    uint64_t m_dataLeft = 0;
    bool m_failed = false;     // framing error: the rest passes until end of stream
    bool m_finished = false;   // last chunk and trailer read
    uint64_t m_rawTotal = 0;   // bytes given to inner
    uint64_t m_lineStart = 0;  // raw position where the line being parsed began
    std::vector<Segment, PoolAllocator<Segment>> m_segments;
    uint64_t m_tailRawStart = 0;  // after a framing error: raw bytes from here are data
};

}  // namespace QOV
