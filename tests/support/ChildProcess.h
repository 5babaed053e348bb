// Starting a helper program for a test and reading the line it writes once it is ready.
//
//     StartedChild child = startChildReadingLine({"dbus-daemon", ...}, 3);
//
// The child starts with no signal blocked (the test may block some; SIGTERM must end the
// child) and with the write end of a pipe as descriptor `lineFd`. It gets SIGTERM when
// the thread that started it ends: a test killed at its time-out leaves no bus daemon or
// stand-in behind holding the test runner's output pipe open. The call answers the
// child's pid and the first line it wrote there, without its newline, or what it wrote
// before it ended or closed that descriptor. The program is searched on PATH when its
// name has no slash. The pipe is closed on return: a child writes nothing more there.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zelmor_test {

struct StartedChild {
    pid_t pid;
    std::string firstLine;
};

inline StartedChild startChildReadingLine(std::vector<std::string> args, int lineFd) {
    // Everything the child needs is made before the fork.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);  // the parent ended before the line above
        // dup2 onto itself keeps close-on-exec: clear it by hand then.
        if (fds[1] == lineFd)
            fcntl(lineFd, F_SETFD, 0);
        else
            dup2(fds[1], lineFd);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    return {pid, line};
}

}  // namespace zelmor_test
