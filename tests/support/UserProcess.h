// A local user without privileges as a process beside the test: a forked copy of the
// test running `body` under another uid (the test must be root), for as long as the
// test wants it to.
//
//     UserProcess flood(kNobody, [&](UserProcess::Control& c) {
//         ... open connections ...;
//         c.ready();                       // the test's waitReady() returns
//         while (!c.stopAsked()) ...;      // until the test's stop()
//         return 0;                        // the answer of stop()
//     });
//     ASSERT_TRUE(flood.waitReady());
//     ... measure while it runs ...;
//     EXPECT_EQ(flood.stop(), 0);
//
// The body runs without exec: nothing it uses must be reachable by that user on disk,
// so the test works from a checkout other users cannot enter. `files` raises the
// child's descriptor limit before it gives up root.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>

#include "support/WaitLimits.h"

namespace zelmor_test {

inline constexpr uid_t kNobody = 65534;

class UserProcess {
  public:
    // What the body has of the test.
    class Control {
      public:
        // The test has called stop() (or ended).
        bool stopAsked() const {
            pollfd p{stop_, POLLIN, 0};
            return poll(&p, 1, 0) != 0;
        }
        // Lets waitReady() return; once is enough.
        void ready() {
            if (ready_ >= 0) {
                (void)!write(ready_, "r", 1);
                ::close(ready_);
                ready_ = -1;
            }
        }

      private:
        friend class UserProcess;
        Control(int stop, int ready) : stop_(stop), ready_(ready) {}
        int stop_;
        int ready_;
    };

    // Exit codes of a child that could not become the user.
    static constexpr int kNoLimit = 125;
    static constexpr int kNoUser = 126;

    UserProcess(uid_t uid, std::function<int(Control&)> body, rlim_t files = 0) {
        // The stop channel is a socket pair, so that telling a body that ended already
        // raises no SIGPIPE in the test.
        int stop[2], ready[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stop) != 0)
            throw std::runtime_error("socketpair failed");
        if (pipe2(ready, O_CLOEXEC) != 0) {
            ::close(stop[0]);
            ::close(stop[1]);
            throw std::runtime_error("pipe failed");
        }
        pid_ = fork();
        if (pid_ == 0) {
            ::close(stop[1]);
            ::close(ready[0]);
            // A test killed at its time-out leaves no flood behind.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (files) {
                rlimit l{files, files};
                if (setrlimit(RLIMIT_NOFILE, &l) != 0) _exit(kNoLimit);
            }
            if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(kNoUser);
            Control control(stop[0], ready[1]);
            _exit(body(control));
        }
        ::close(stop[0]);
        ::close(ready[1]);
        stop_ = stop[1];
        ready_ = ready[0];
        if (pid_ < 0) {
            closeAll();
            throw std::runtime_error("fork failed");
        }
    }
    ~UserProcess() { stop(); }
    UserProcess(const UserProcess&) = delete;
    UserProcess& operator=(const UserProcess&) = delete;

    // True once the body said ready(); false when `limit` passed first.
    bool waitReady(std::chrono::milliseconds limit = kHangLimit) {
        pollfd p{ready_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        char c;
        return read(ready_, &c, 1) == 1;
    }

    // Asks the body to end and answers its exit code (128 + the signal that ended it).
    int stop() {
        // A byte rather than the pipe's end: user processes started later hold copies
        // of the write end, so closing it here would not be seen.
        if (stop_ >= 0) (void)!send(stop_, "s", 1, MSG_NOSIGNAL);
        closeAll();
        if (pid_ > 0) {
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
        }
        return code_;
    }

  private:
    void closeAll() {
        if (stop_ >= 0) ::close(stop_);
        if (ready_ >= 0) ::close(ready_);
        stop_ = ready_ = -1;
    }

    pid_t pid_ = -1;
    int stop_ = -1, ready_ = -1;
    int code_ = -1;
};

}  // namespace zelmor_test
