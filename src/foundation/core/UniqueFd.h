// An owned file descriptor, closed when its owner goes.
#pragma once

#include <unistd.h>

namespace foundation {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    // Closes the held descriptor now and takes fd; the result of close(2), or 0
    // when none was held, for callers whose data is only safe once close succeeds.
    int reset(int fd = -1) {
        int r = 0;
        if (fd_ >= 0) r = ::close(fd_);
        fd_ = fd;
        return r;
    }

  private:
    int fd_ = -1;
};

}  // namespace foundation
