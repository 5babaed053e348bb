// What a stand-in does when its rules tell it to stall a call: it never answers, and
// serves nothing more, until it is stopped.
#pragma once

#include <signal.h>
#include <unistd.h>

[[noreturn]] inline void stallUntilStopped() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    _exit(0);
}
