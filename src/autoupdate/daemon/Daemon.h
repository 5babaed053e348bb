// The update daemon's start-up, signal handling and tear-down: `main` of
// ZelmorAutoUpdate, given the engine that performs update jobs.
//
//     ZelmorAutoUpdate [-d]
//
// It must run as root; "-d" (alone, as the first argument) keeps inherited
// descriptors open for debugging. It takes the pid lock, initialises preferences,
// logging, scheduling, the worker and the status server in that order, and runs
// its main loop until SIGTERM, SIGINT or SIGABRT stops it; SIGHUP reloads the
// preferences. Exits 0 after an orderly stop.
#pragma once

#include "autoupdate/UpdateEngine.h"
#include "autoupdate/daemon/StatusLimits.h"

namespace autoupdate {

// `limits`: what status clients may hold; tests shrink them.
int runDaemon(int argc, char** argv, UpdateEngine& engine, const StatusLimits& limits = {});

}  // namespace autoupdate
