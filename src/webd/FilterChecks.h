// The daemon's answers on whether an address gets a reputation lookup or a content scan,
// from the web-protection settings and the approved sites. A proxy asks before every
// request it would make to the broker.
//
// Threads: main run loop only. The daemon outlives every proxy it hands itself to.
#pragma once

#include <string>

namespace webd {

class FilterChecks {
  public:
    virtual ~FilterChecks() = default;
    // `address` is a URL or a dotted IPv4 text.
    virtual bool shouldCheckReputationForAddress(const std::string& address) = 0;
    // `address` is a URL.
    virtual bool shouldScanWebContentForAddress(const std::string& address) = 0;
};

}  // namespace webd
