// A FUSE share for tests of reading shares that stop answering.
#pragma once

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "support/WaitUntil.h"

namespace update_test {

// A FUSE share: bindfs, run in the foreground by the test so that its server can
// be stopped, exporting `folder` at `point` to root. Resumed, unmounted and ended
// when it goes.
class FuseShare {
  public:
    static constexpr const char* kBindfs = "/usr/bin/bindfs";

    FuseShare(const std::string& folder, const std::string& point) : point_(point) {
        if (access(kBindfs, X_OK) != 0 || access("/dev/fuse", F_OK) != 0) return;
        std::filesystem::create_directories(point);
        struct stat before {};
        stat(point.c_str(), &before);
        pid_ = fork();
        if (pid_ == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execl(kBindfs, kBindfs, "-f", folder.c_str(), point.c_str(), nullptr);
            _exit(127);
        }
        mounted_ = zelmor_test::waitUntil(
            [&] {
                struct stat now {};
                return stat(point.c_str(), &now) == 0 && now.st_dev != before.st_dev;
            },
            std::chrono::seconds(20), "the FUSE share mounted");
    }
    ~FuseShare() {
        if (pid_ <= 0) return;
        kill(pid_, SIGCONT);
        umount2(point_.c_str(), MNT_DETACH);
        // Its end aborts the connection: whatever still waits on it is answered.
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    FuseShare(const FuseShare&) = delete;
    FuseShare& operator=(const FuseShare&) = delete;

    // Why the test cannot run here, or "".
    std::string unusable() const {
        if (geteuid() != 0) return "needs root to mount a FUSE share";
        if (pid_ <= 0) return "no bindfs or no /dev/fuse";
        return mounted_ ? "" : "bindfs did not mount";
    }
    // The share stops answering, as a file server that went away.
    void stopServer() { kill(pid_, SIGSTOP); }

  private:
    std::string point_;
    pid_t pid_ = -1;
    bool mounted_ = false;
};

}  // namespace update_test
