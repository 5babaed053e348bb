// Whether a proxy host can be reached from here, without sending it anything: its
// name is resolved and the kernel's routing tables are asked for a route to each
// address (rtnetlink). A host with no usable route (none, unreachable, prohibited,
// a black hole) is unreachable.
#pragma once

#include <string>

namespace autoupdate {

bool hostReachable(const std::string& host);

}  // namespace autoupdate
