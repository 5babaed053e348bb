// Reading a file of a share where the daemon can abandon the read. A read from a
// share can block in the kernel where no signal but SIGKILL reaches it (a FUSE
// server that stopped answering, a network share whose server went away), and a
// thread blocked there neither hears a cancel nor lets the daemon stop. So a file
// of a share is opened and read by a short-lived child process that hands its
// status and then its bytes through a pipe; the daemon reads the pipe with a
// deadline and asks whether to go on once a second while nothing arrives. A child
// given up on is killed and waited for only briefly (ShareOwner.h: reapWithin).
//
// The child opens the file as root, or as the mount's owner when asked to (a share
// another user mounted, ShareOwner.h), never through a final link and only a
// regular file; it shares nothing with the daemon but the pipe, is not dumpable
// and ends with the thread that started it.
//
// Thread: the worker thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "autoupdate/fetch/ShareOwner.h"
#include "foundation/core/UniqueFd.h"

namespace autoupdate {

class ShareRead {
  public:
    using Clock = std::chrono::steady_clock;
    // Asked once a second while the child is silent: false gives up (Aborted).
    using GoOn = std::function<bool()>;

    enum class Wait { Ready, TimedOut, Aborted, Failed };

    // Starts the child on `path` (as `owner` when given); false when no child
    // could be made.
    bool start(const std::string& path, const std::optional<MountOwner>& owner);
    ~ShareRead();

    // The child's answer to the open: Ready with `st` set, or Failed with `error`
    // (the open's errno; EINVAL for a file that is not regular).
    Wait opened(struct stat& st, int& error, Clock::time_point deadline, const GoOn& goOn);

    // Up to `size` bytes into `into`: Ready with `got` > 0, or with `got` == 0 at the
    // end of a file the child read whole; Failed when the child could not read it.
    Wait read(char* into, size_t size, size_t& got, Clock::time_point deadline, const GoOn& goOn);

  private:
    Wait readable(int fd, Clock::time_point deadline, const GoOn& goOn);
    void finish();

    pid_t pid_ = -1;
    foundation::UniqueFd data_;   // the pipe's reading end
    foundation::UniqueFd ended_;  // the child's pidfd: readable once it ended
};

}  // namespace autoupdate
