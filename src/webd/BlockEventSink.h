// Where a connection proxy reports a served block page.
//
// A block event is a dictionary of eight texts: "detectionType", "blockedSite",
// "referringURL", "threatName", "ruleID", "action", "idSource" and "ID". The sink takes
// its own copy; the proxy keeps nothing after the call.
//
// Threads: main run loop only; the call comes from inside the proxy's call into the
// engine, so the sink must not call back into that proxy.
#pragma once

#include "foundation/core/Value.h"

namespace webd {

using JEBBlockEvent = foundation::Dictionary;

class BlockEventSink {
  public:
    virtual ~BlockEventSink() = default;
    virtual void blockEventDidOccur(const JEBBlockEvent& event) = 0;
};

}  // namespace webd
