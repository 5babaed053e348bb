// How a scan learns that it must stop: the signal handlers and the reason they left.
#pragma once

namespace scanner {

// Termination: 1 interrupt, 2 terminate or quit, 3 hang-up, 7 broken pipe.
int zelmorRegisterTerminationHandler();
int zelmorShouldWeStop();
void zelmorSetTerminateReason(int reason);

}  // namespace scanner
