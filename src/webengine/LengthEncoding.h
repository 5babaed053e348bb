// A body framed by a byte count: passes the body's bytes unchanged to an inner
// flow and leaves the bytes after it to the caller.
#pragma once

#include <cstdint>
#include <memory>

#include "webengine/Flow.h"

namespace QOV {

class LengthEncoding : public Flow {
  public:
    LengthEncoding(std::unique_ptr<Flow> inner, uint64_t count);

    bool needsInput() const override;
    size_t input(const char* data, size_t len) override;
    void eos() override;
    bool hasOutput() const override;
    size_t bytesAvailable() const override;
    size_t output(char* buf, size_t cap) override;
    size_t size() const override;
    size_t content(char* buf, size_t cap, uint64_t offset) const override;

  private:
    std::unique_ptr<Flow> m_inner;
    uint64_t m_remaining;
};

}  // namespace QOV
