// The settings-server stand-in as a child process of a test:
//
//     PrivateBus bus;
//     SettingsServerProcess server(storePath, {"com.zelmor.CommonPreferences"});
//
// The constructor returns once the server has registered its names and posted their
// start notifications; the destructor (or stop()) ends it by its pid with SIGTERM.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef ZELMOR_BINARY_DIR
#error "SettingsServerProcess.h needs ZELMOR_BINARY_DIR (set for every zelmor_gtest program)"
#endif

namespace zelmor_test {

inline constexpr const char* kSettingsServerPath = ZELMOR_BINARY_DIR "/standins/settings-server/settings-server";

class SettingsServerProcess {
public:
    SettingsServerProcess(const std::string& store, const std::vector<std::string>& serviceNames) {
        // Everything the child needs is made before the fork.
        std::vector<std::string> args{kSettingsServerPath, "--store", store};
        args.insert(args.end(), serviceNames.begin(), serviceNames.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            dup2(fds[1], 1);
            execv(kSettingsServerPath, argv.data());
            _exit(127);
        }
        close(fds[1]);
        std::string line;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        close(fds[0]);
        if (line != "ready") {
            stop();
            throw std::runtime_error(std::string("settings-server did not start: ") + kSettingsServerPath);
        }
    }
    ~SettingsServerProcess() { stop(); }
    SettingsServerProcess(const SettingsServerProcess&) = delete;
    SettingsServerProcess& operator=(const SettingsServerProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Ends the server and answers its wait status.
    int stop() {
        if (pid_ <= 0) return status_;
        kill(pid_, SIGTERM);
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
