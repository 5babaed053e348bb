// The scanner's exit code: (standard << 8) | extended, raised through the run;
// the program's status is one of its two bytes.
#pragma once

#include "scanner/VeskInfo.h"

namespace scanner {

// setExitCode keeps the larger; the direct stores at start-up and on a stop
// replace whatever was there.
void setExitCode(VeskInfo* ctx, U32 code);
// The extended byte with "-eec", the standard byte otherwise; 255 without a context.
int getExitCode(const VeskInfo* ctx);

}  // namespace scanner
