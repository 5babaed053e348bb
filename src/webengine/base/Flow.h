// One party's end of a byte pipe: input is what that party sent, output is what is
// to be sent to it. hasOutput and bytesAvailable differ where bytes are held back:
// a hand that waits for a verdict reports output pending and 0 bytes available.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webengine/base/ObjectPool.h"

namespace QOV {

class Flow : public Pooled {
  public:
    virtual ~Flow();
    virtual bool needsInput() const { return false; }
    virtual size_t input(const char* data, size_t len);
    virtual void eos() {}
    virtual bool hasOutput() const = 0;
    virtual size_t bytesAvailable() const = 0;
    virtual size_t output(char* buf, size_t cap) = 0;
    // Reads the flow's content without consuming it.
    virtual size_t size() const { return 0; }
    virtual size_t content(char* buf, size_t cap, uint64_t offset) const;
    // Asked by a holder that will want the whole content at once: a flow that knows
    // its content will be at most `maximum` bytes keeps it in one piece, so that
    // wholeContent can hand it out where it lies.
    virtual void keepWhole(uint64_t maximum);
    // The content where it lies, valid until the flow next changes; null data when
    // it is not in one piece (content() still copies it out).
    virtual std::string_view wholeContent() const;
};

// A flow that forwards every operation to another one; hands that interpose on a
// flow derive from it and override only what they change.
class FlowChain : public Flow {
  public:
    virtual Flow& flow() const = 0;

    bool needsInput() const override;
    size_t input(const char* data, size_t len) override;
    void eos() override;
    bool hasOutput() const override;
    size_t bytesAvailable() const override;
    size_t output(char* buf, size_t cap) override;
    size_t size() const override;
    size_t content(char* buf, size_t cap, uint64_t offset) const override;
};

}  // namespace QOV
