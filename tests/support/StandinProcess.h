// Any stand-in under standins/ (or any program that prints "ready" once it serves) as a
// child process of a test:
//
//     PrivateBus bus;
//     StandinProcess agent(standinPath("notification-agent/notification-agent"), {"--out", file});
//
// The constructor returns once the child printed its "ready" line; the destructor (or
// stop()) ends it by its pid with SIGTERM and reaps it. The child starts with no signal
// blocked and its standard output on a pipe that is read up to "ready" and then closed:
// a stand-in writes nothing more to standard output (its logs go to standard error or
// to a file named by an option).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "WaitUntil.h"

#ifndef ZELMOR_BINARY_DIR
#error "StandinProcess.h needs ZELMOR_BINARY_DIR (set for every zelmor_gtest program)"
#endif

namespace zelmor_test {

// Path of a built stand-in, given as "<folder>/<program>" below standins/.
inline std::string standinPath(const std::string& relative) {
    return std::string(ZELMOR_BINARY_DIR "/standins/") + relative;
}

class StandinProcess {
  public:
    StandinProcess(const std::string& program, const std::vector<std::string>& arguments) {
        std::vector<std::string> args{program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        StartedChild child = startChildReadingLine(std::move(args), 1);
        pid_ = child.pid;
        const std::string& line = child.firstLine;
        if (line != "ready") {
            stop();
            throw std::runtime_error("stand-in did not start: " + program);
        }
    }
    ~StandinProcess() { stop(); }
    StandinProcess(const StandinProcess&) = delete;
    StandinProcess& operator=(const StandinProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Ends the stand-in and answers its wait status.
    int stop() { return signalAndWait(SIGTERM); }

    // Waits up to `limit` for the stand-in to end by itself; answers its wait status,
    // or -1 when it still runs.
    int waitForExit(std::chrono::milliseconds limit) {
        if (pid_ <= 0) return status_;
        if (!waitUntil([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, limit,
                       "the stand-in's exit"))
            return -1;
        pid_ = -1;
        return status_;
    }

    // Sends sig and answers the wait status once the child ended.
    int signalAndWait(int sig) {
        if (pid_ <= 0) return status_;
        kill(pid_, sig);
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int status_ = 0;
};

}  // namespace zelmor_test
