// A served block page as the block event the block-event sink takes. Free of shared
// state; any thread.
#pragma once

#include <string_view>

#include "webd/BlockEventSink.h"
#include "webd/verdict/Verdict.h"

namespace webd {

// The eight texts of the event for a block of `site`, reached from `referrer`, on
// `verdict`: a URL or address verdict is a "url" detection, a content verdict a
// "content" one; an absent threat name is reported empty; the ID is the first 25
// characters of a new UUID.
JEBBlockEvent blockEventFor(const Verdict& verdict, std::string_view site,
                            std::string_view referrer);

}  // namespace webd
