// One direction of a connection its engine has let through for good: a pipe through
// which the kernel moves the bytes from one socket to the other (splice(2)), so that
// they are neither copied into the process nor handed through the engine. The pipe is
// the direction's only buffer: it is never filled past its capacity (the relay's
// block), so a side is read no further ahead than its peer takes.
//
// The proxy owns it; the node that fills it from its peer and the node that drains it
// to its peer hold it borrowed. The pipe keeps the direction's state both need: what
// it holds, that the filling side has ended, that the kernel refused to splice (the
// direction then goes back through the engine once the pipe is empty). Loop thread
// only.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>

#include "foundation/core/UniqueFd.h"

namespace webd {

class QOVSplicePipe {
  public:
    // splice(2) as the relay calls it; tests pass one that refuses.
    using SpliceCall = ssize_t (*)(int in, loff_t* inOffset, int out, loff_t* outOffset,
                                   size_t length, unsigned flags);

    // A pipe that holds at most `capacity` bytes (the kernel's pipe is grown to it where
    // the system allows); `call` null: the system call. Null when no pipe can be made
    // or the process already uses three quarters of its descriptor limit (a relay that
    // splices holds six, one that does not two): the direction then stays with the
    // engine.
    static std::unique_ptr<QOVSplicePipe> create(size_t capacity, SpliceCall call = nullptr);

    // Whether a failed splice's errno says the kernel cannot splice these descriptors
    // at all (as opposed to the socket failing): nothing moved, the caller goes back
    // to reading and writing.
    static bool isRefusal(int error);

    // Blocks SIGPIPE in the calling thread for good, so that its drains need no
    // signal-mask calls; one a drain raises is taken back all the same. For a thread
    // that only relays and starts no process (which would inherit the mask).
    static void holdSigpipeInThisThread();

    // The moves, answered as splice(2) answers them: the count, 0 at the socket's end,
    // -1 with errno. Never more than the room left (fill) or what is held (drain).
    // Draining never raises SIGPIPE, whatever became of the socket: the signal is
    // blocked for the call (two signal-mask calls per drain) unless the thread holds it
    // for good.
    ssize_t fillFrom(int socket, size_t length);
    ssize_t drainTo(int socket, size_t length);
    // Reads up to `length` of what the pipe holds into `buffer`, for a side whose
    // socket the kernel refused to splice to; the count taken.
    size_t takeHeld(char* buffer, size_t length);

    size_t held() const { return held_; }
    size_t room() const { return capacity_ - held_; }

    // The filling side has ended: once the pipe is empty, the peer's end follows.
    void finish() { finished_ = true; }
    bool finished() const { return finished_; }
    // Splicing this direction was refused: whatever is held goes out first, then the
    // bytes go through the engine again.
    void refuse() { refused_ = true; }
    bool refused() const { return refused_; }

  private:
    QOVSplicePipe(foundation::UniqueFd readEnd, foundation::UniqueFd writeEnd, size_t capacity,
                  SpliceCall call)
        : readEnd_(std::move(readEnd)),
          writeEnd_(std::move(writeEnd)),
          capacity_(capacity),
          call_(call) {}

    foundation::UniqueFd readEnd_;
    foundation::UniqueFd writeEnd_;
    size_t capacity_;
    SpliceCall call_;
    size_t held_ = 0;
    bool finished_ = false;
    bool refused_ = false;
};

}  // namespace webd
