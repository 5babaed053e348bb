// Starting another program clean. Blocked signals and ignored ones survive exec, and
// a program we start must not inherit the mask or the dispositions of whichever of
// our threads started it; it also gets a session of its own, so that it outlives us
// and no signal meant for our session reaches it. pidfd_open comes along, for the
// starters that watch their child through a descriptor.
#pragma once

#include <signal.h>
#include <spawn.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace foundation {

// posix_spawn attributes: a new session, an empty signal mask, every signal at its
// default action.
class CleanSpawnAttributes {
  public:
    CleanSpawnAttributes() {
        posix_spawnattr_init(&attr_);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setsigdefault(&attr_, &all);
        posix_spawnattr_setflags(
            &attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~CleanSpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    CleanSpawnAttributes(const CleanSpawnAttributes&) = delete;
    CleanSpawnAttributes& operator=(const CleanSpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return &attr_; }

  private:
    posix_spawnattr_t attr_;
};

}  // namespace foundation
