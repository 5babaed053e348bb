// The IPv4 network state over rtnetlink: whether the main routing table holds an
// IPv4 default route (the machine can reach beyond its own links), and a watch
// that reports every change of IPv4 routes or addresses on a run loop.
#pragma once

#include <functional>

#include "foundation/core/UniqueFd.h"
#include "foundation/loop/RunLoop.h"

namespace autoupdate {

// True when the main table holds an IPv4 default route; false also when the
// kernel cannot be asked.
bool ipv4NetworkUp();

class NetworkWatch {
  public:
    // Watches on `loop`; `changed` runs once for each batch of notices read. Answers
    // false from start() when the socket cannot be made or bound.
    NetworkWatch(foundation::RunLoop& loop, std::function<void()> changed);
    bool start();

  private:
    foundation::RunLoop& loop_;
    std::function<void()> changed_;
    foundation::UniqueFd fd_;
    foundation::EventSource source_;
};

}  // namespace autoupdate
