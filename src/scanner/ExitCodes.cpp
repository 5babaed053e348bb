/*
 * Raises a run's exit code and reports one byte of it: 0x318 gives 24 with extendedExitCodes and 3
 * without it.
 */
#include "scanner/ExitCodes.h"

#include "scanner/VeskInfo.h"

namespace scanner {

void setExitCode(ScanRun& run, ExitCode code) {
    if (code > run.exitCode) run.exitCode = code;
}

int getExitCode(const VeskInfo* ctx) {
    if (!ctx) return 255;
    const ExitCode code = ctx->run.exitCode;
    return ctx->options.extendedExitCodes ? static_cast<int>(code & 0xFF)
                                          : static_cast<int>((code >> 8) & 0xFF);
}

}  // namespace scanner
