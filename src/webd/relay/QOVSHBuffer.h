// A linear byte buffer: bytes are appended at `length` and taken at `offset`. Space
// freed at the front is reused only once everything written has been read, when both
// indices return to 0. Invariant: 0 <= offset <= length <= bufLength.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace webd {

class QOVSHBuffer {
  public:
    static constexpr size_t kDefaultLength = 4096;

    explicit QOVSHBuffer(size_t length = kDefaultLength);

    // Points at the first unread byte; answers how many bytes wait to be read.
    size_t readBuf(char** out);
    // Marks n bytes read; false (and nothing changes) when fewer than n wait.
    bool bytesRead(size_t n);
    // Points at the free space at the end; answers its size.
    size_t writeBuf(char** out);
    // Marks n bytes written; false (and nothing changes) when fewer than n fit.
    bool bytesWritten(size_t n);

    size_t bufLength() const { return bufLength_; }
    bool isEmpty() const { return offset_ == length_; }

  private:
    std::unique_ptr<char[]> buf_;
    size_t bufLength_;
    size_t offset_ = 0;
    size_t length_ = 0;
};

}  // namespace webd
