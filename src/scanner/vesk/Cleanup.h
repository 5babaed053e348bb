// The threats accumulated during the scan and the clean-up pass that removes them.
#pragma once

#include "scanner/VeskInfo.h"

namespace scanner {

HRESULT EnableMultiComponent(VeskInfo* ctx, U32 on);
U32 RemoveInfectedThings(VeskInfo* ctx);

}  // namespace scanner
