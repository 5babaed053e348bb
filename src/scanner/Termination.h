// How a scan learns that it must stop: the signal handlers and the reason they left.
#pragma once

#include "platform/PlatTypes.h"

namespace scanner {

// Why a scan stops: a signal, or (from shouldWeStop) an engine result the run
// cannot recover from.
enum TerminateReason : int {
    kGoOn = 0,
    kStopInterrupt = 1,      // SIGINT
    kStopTerminate = 2,      // SIGTERM or SIGQUIT
    kStopHangUp = 3,         // SIGHUP
    kStopUnrecoverable = 5,  // the engine answered 0x8000FFFF, 0x8004020A or 0x80040223
    kStopBrokenPipe = 7,     // SIGPIPE
};

int zelmorRegisterTerminationHandler();
// The reason a signal left, kGoOn while none came.
int zelmorShouldWeStop();
void zelmorSetTerminateReason(int reason);
// The engine results after which the run cannot go on.
bool isUnrecoverable(S32 result);

}  // namespace scanner
