#include "scanner/ExitCodes.h"

#include "scanner/VeskInfo.h"

namespace scanner {

void setExitCode(VeskInfo* ctx, ExitCode code) {
    if (ctx && code > ctx->run.exitCode) ctx->run.exitCode = code;
}

int getExitCode(const VeskInfo* ctx) {
    if (!ctx) return 255;
    return ctx->options.extendedExitCodes ? static_cast<int>(ctx->run.exitCode & 0xFF)
                                          : static_cast<int>((ctx->run.exitCode >> 8) & 0xFF);
}

}  // namespace scanner
