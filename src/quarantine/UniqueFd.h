// Owns one file descriptor and closes it when it goes out of scope.
#ifndef ZELMOR_QUARANTINE_UNIQUEFD_H
#define ZELMOR_QUARANTINE_UNIQUEFD_H

#include <utility>

#include "platform/FileWrappers.h"

namespace quarantine {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the descriptor now; the result of close(2), or 0 when none was held.
    int reset(int fd = -1) {
        int r = 0;
        if (fd_ >= 0) r = VENG_close(fd_);
        fd_ = fd;
        return r;
    }

  private:
    int fd_ = -1;
};

}  // namespace quarantine

#endif
