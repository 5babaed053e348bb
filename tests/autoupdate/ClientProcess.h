// ZelmorUpdate as a child of a test, optionally as another user, with both of its
// output streams on pipes, so that tests compare what it prints exactly.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/core/BuildVersion.h"
#include "foundation/core/UniqueFd.h"
#include "support/ReachableCopy.h"
#include "support/WaitUntil.h"

namespace update_test {

inline const std::string kClient = std::string(ZELMOR_BINARY_DIR) + "/src/tools/ZelmorUpdate";
inline const std::string kBanner = std::string("Zelmor AutoUpdate Tool\nVersion ") +
                                   ZELMOR_BUILD_VERSION +
                                   "\nPress Ctrl-C to cancel the update.\n\n";

// The client as a child; `as` runs it as that user (the test must be root), from a
// copy that user can reach.
class ClientProcess {
  public:
    explicit ClientProcess(std::optional<passwd> as = std::nullopt) {
        std::string program = kClient;
        if (as) program = copy_.emplace(kClient).path();
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            if (as &&
                (setgroups(0, nullptr) != 0 || setgid(as->pw_gid) != 0 || setuid(as->pw_uid) != 0))
                _exit(126);
            execl(program.c_str(), program.c_str(), nullptr);
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_ = foundation::UniqueFd(out[0]);
        err_ = foundation::UniqueFd(err[0]);
    }
    ~ClientProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    void signal(int sig) { kill(pid_, sig); }

    // Waits until the client sleeps in its run loop (its request for the next
    // status is then with the daemon).
    bool waitIdle(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::string wchan = "/proc/" + std::to_string(pid_) + "/wchan";
        return zelmor_test::waitUntil(
            [&] {
                std::ifstream in(wchan);
                std::string where;
                in >> where;
                return where == "do_epoll_wait";
            },
            limit, "the client asleep in its run loop");
    }

    // Reads until standard error holds `text` (false when the client ended or the
    // limit passed first).
    bool waitForError(const std::string& text,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (stderr_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
        }
        return true;
    }

    // Reads both streams to their end and answers the exit status (or 1000 + the
    // signal that ended the client).
    int finish(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (out_ || err_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) break;
        }
        if (out_ || err_) return -1;  // still running: the destructor kills it
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }

    const std::string& out() const { return stdout_; }
    const std::string& err() const { return stderr_; }

  private:
    // One poll over the open streams; false on time-out or when both are closed.
    bool readSome(int timeoutMs) {
        pollfd p[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
        if (!out_ && !err_) return false;
        if (poll(p, 2, timeoutMs) <= 0) return false;
        for (int i = 0; i < 2; ++i) {
            if (!p[i].revents) continue;
            auto& fd = i == 0 ? out_ : err_;
            char buf[4096];
            ssize_t n = read(fd.get(), buf, sizeof buf);
            if (n <= 0)
                fd.reset();
            else
                (i == 0 ? stdout_ : stderr_).append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    std::optional<zelmor_test::ReachableCopy> copy_;
    pid_t pid_ = -1;
    foundation::UniqueFd out_, err_;
    std::string stdout_, stderr_;
};

// The user nobody, when there is one.
inline std::optional<passwd> nobody() {
    passwd* pw = getpwnam("nobody");
    if (!pw) return std::nullopt;
    return *pw;
}

}  // namespace update_test
