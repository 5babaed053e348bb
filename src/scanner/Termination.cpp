/*
 * Turns stop signals into a reason that a scan can poll: the handler does nothing but store a
 * number, and the stopping itself is left to whoever reads it.
 */
#include "scanner/Termination.h"

#include <csignal>
#include <initializer_list>

#include "tesk/tesk_interface.h"

namespace scanner {

namespace {

volatile sig_atomic_t g_Terminating = kGoOn;

// A later signal overwrites an earlier reason, so SIGINT followed by SIGTERM leaves 2.
void onSignal(int sig) {
    switch (sig) {
        case SIGHUP:
            g_Terminating = kStopHangUp;
            break;
        case SIGINT:
            g_Terminating = kStopInterrupt;
            break;
        case SIGTERM:
        case SIGQUIT:
            g_Terminating = kStopTerminate;
            break;
        case SIGPIPE:
            g_Terminating = kStopBrokenPipe;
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
    // An empty handler, unlike SIG_IGN, still lets SIGALRM interrupt a blocking call, and it
    // replaces the default action, which would end the process.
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

bool isUnrecoverable(S32 result) {
    return result == ZELMOR_E_UNEXPECTED || result == ZELMOR_TESK_E_UNRECOVERABLE ||
           result == ZELMOR_TESK_E_UNRECOVERABLE_SCAN;
}

}  // namespace scanner
