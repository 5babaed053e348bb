// The scanner's exit code: (standard << 8) | extended, raised through the run;
// the program's status is one of its two bytes.
#pragma once

#include "platform/PlatTypes.h"

namespace scanner {

// The values exitCode takes.
enum ExitCode : U32 {
    kExitClean = 0x000,             // nothing found, no error; also help and version-only runs
    kExitStopped = 0x128,           // the scan stopped on a termination reason
    kExitErrors = 0x208,            // errors were counted
    kExitEncrypted = 0x210,         // password-protected files were counted
    kExitEngineFailed = 0x220,      // engine, virus data or notification could not be set up
    kExitFatal = 0x224,             // usage error or fatal failure
    kExitThreatsDealtWith = 0x314,  // threats found and all dealt with
    kExitThreatsLeft = 0x318,       // threats found and not all dealt with
};

struct ScanRun;
struct VeskInfo;

// setExitCode keeps the larger; the direct stores at start-up and on a stop
// replace whatever was there.
void setExitCode(ScanRun& run, ExitCode code);
// The program's status: the extended byte with "-eec", the standard byte
// otherwise; 255 when there is no context at all. It reads both the options and
// the run, and answers for a run whose context could not be made.
int getExitCode(const VeskInfo* ctx);

}  // namespace scanner
