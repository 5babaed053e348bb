#include "scanner/ExitCodes.h"

#include "scanner/VeskInfo.h"

namespace scanner {

void setExitCode(VeskInfo* ctx, ExitCode code) {
    if (ctx && code > ctx->exitCode) ctx->exitCode = code;
}

int getExitCode(const VeskInfo* ctx) {
    if (!ctx) return 255;
    return ctx->extendedExitCodes ? static_cast<int>(ctx->exitCode & 0xFF)
                                  : static_cast<int>((ctx->exitCode >> 8) & 0xFF);
}

}  // namespace scanner
