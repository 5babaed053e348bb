// A body framed by a byte count: passes the body's bytes unchanged to a store
// and leaves the bytes after it to the caller.
#pragma once

#include <cstdint>
#include <memory>

#include "webengine/base/Flow.h"
#include "webengine/flow/FlowStore.h"
#include "webengine/http/BodyFraming.h"

namespace QOV {

class LengthEncoding : public Flow {
  public:
    LengthEncoding(std::unique_ptr<FlowStore> inner, uint64_t count);
    // With a store of its own, or none for an empty body (count 0).
    explicit LengthEncoding(uint64_t count);

    bool needsInput() const override;
    size_t input(const char* data, size_t len) override;
    void eos() override;
    bool hasOutput() const override;
    size_t bytesAvailable() const override;
    size_t output(char* buf, size_t cap) override;
    size_t size() const override;
    size_t content(char* buf, size_t cap, uint64_t offset) const override;
    // The count tells what the whole body will take.
    void keepWhole(uint64_t maximum) override;
    std::string_view wholeContent() const override;

  private:
    // Held by its own type: every piece asks it several questions, answered inline.
    BodyStore m_inner;
    uint64_t m_remaining;
};

}  // namespace QOV
