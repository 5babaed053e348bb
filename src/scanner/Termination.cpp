

#include "scanner/Termination.h"

#include <csignal>
#include <initializer_list>

namespace scanner {

namespace {

volatile sig_atomic_t g_Terminating = 0;

void onSignal(int sig) {
    switch (sig) {
        case SIGHUP:
            g_Terminating = 3;
            break;
        case SIGINT:
            g_Terminating = 1;
            break;
        case SIGTERM:
        case SIGQUIT:
            g_Terminating = 2;
            break;
        case SIGPIPE:
            g_Terminating = 7;
            break;
        default:
            break;
    }
}

}  // namespace

int zelmorRegisterTerminationHandler() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE}) sigaction(s, &sa, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = [](int) {};
    sigaction(SIGALRM, &ignore, nullptr);
    return 1;
}

int zelmorShouldWeStop() {
    return g_Terminating;
}
void zelmorSetTerminateReason(int reason) {
    g_Terminating = reason;
}

}  // namespace scanner
